/* The hooks header is C: an app's C code installs its hooks with it. */
#include "tun/kpx_hooks.h"

static int g_filtered;

static int countingFilter(unsigned char* packet, int length, int tunFd) {
  (void)packet;
  (void)length;
  (void)tunFd;
  ++g_filtered;
  return 1;
}

/* Installs a filter alone, then clears every hook again. */
int installAndClearHooks(void) {
  KpxHooks hooks = {0, 0, countingFilter};
  kpxRegisterHooks(&hooks);
  kpxRegisterHooks(0); /* a null record changes nothing */
  KpxHooks none = {0, 0, 0};
  kpxRegisterHooks(&none);
  return g_filtered;
}
