#include "tun/hooks.h"

static_assert(std::atomic<KpxPacketFilterHook>::is_always_lock_free,
              "a hook is read on the per-packet path");

HookSlots g_hooks;

void kpxRegisterHooks(const KpxHooks* hooks) {
  if (hooks == nullptr) return;
  g_hooks.onStart.store(hooks->onStart, std::memory_order_release);
  g_hooks.onStop.store(hooks->onStop, std::memory_order_release);
  g_hooks.packetFilter.store(hooks->packetFilter, std::memory_order_release);
}
