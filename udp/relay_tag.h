// The tag of every log line of the relay.
#pragma once

constexpr const char* RELAY_TAG = "[NDK] UdpHookHandler";
