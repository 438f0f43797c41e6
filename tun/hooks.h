// The installed hooks (tun/kpx_hooks.h), one atomic slot per pointer: writers replace them
// with kpxRegisterHooks from any thread, and every use loads its slot once (acquire).
#pragma once

#include <atomic>

#include "tun/kpx_hooks.h"

struct HookSlots {
  std::atomic<KpxOnStartHook> onStart{nullptr};
  std::atomic<KpxOnStopHook> onStop{nullptr};
  std::atomic<KpxPacketFilterHook> packetFilter{nullptr};
};

extern HookSlots g_hooks;
