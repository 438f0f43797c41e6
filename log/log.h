// What every module includes to log: the platform's log on Android, ours elsewhere.
#pragma once

#ifdef __ANDROID__
#include <android/log.h>
#else
#include "log/android_log.h"
#endif
