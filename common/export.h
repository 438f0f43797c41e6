// KPX_EXPORT marks what a shared object of the project exports: libkpx.so's native interface
// and libkpxlog.so's log call and capture; everything else in them is hidden.
#pragma once

#define KPX_EXPORT __attribute__((visibility("default")))
