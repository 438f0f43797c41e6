// KPX_EXPORT marks the library's native interface; everything else in libkpx.so is hidden.
#pragma once

#define KPX_EXPORT __attribute__((visibility("default")))
