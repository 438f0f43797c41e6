// The log tag of the TUN packet loop.
#pragma once

constexpr const char* TUN_TAG = "[NDK] TunPacketHandler";
