// The relay's limits, as the host sets them through NativeUdpHookHandler.configureRelay:
// the most flows the relay holds at once, and how long a flow may stay idle before it is
// closed. Set from any thread at any time; a run takes them when it makes its flow table at
// its first flow, so a change made while a relay runs reaches the next run.
//
// Flows have one of two idle timeouts by their kind. A DNS flow (UDP to port 53, redirected
// or not) and an echo flow (ping) carry a question and its answers, and are closed after the
// short timeout; every other flow after the host's idle timeout, long by default, so that an
// app quiet between bursts keeps its source port (RFC 4787 REQ-5: at least 2 minutes).
#pragma once

#include <jni.h>

#include <cstdint>

// Up to this many flows, each with its descriptor, by default.
constexpr int DEFAULT_MAX_FLOWS = 1024;
constexpr int MAX_MAX_FLOWS = 65536;
// Seconds without a datagram or answer after which a flow other than DNS or echo is closed,
// by default; the host's idleTimeoutSeconds sets it.
constexpr int DEFAULT_IDLE_TIMEOUT_SECONDS = 120;
constexpr int MAX_IDLE_TIMEOUT_SECONDS = 86400;
// The same for DNS and echo flows, whose descriptors are freed soon after their answers:
// this, or the host's timeout when that is shorter.
constexpr int SHORT_IDLE_TIMEOUT_SECONDS = 10;
// The relay never holds more than this share of the process's descriptor limit
// (RLIMIT_NOFILE): 1 in 4, so the host keeps the rest for its own sockets.
constexpr int FLOW_DESCRIPTOR_SHARE = 4;

// Stores the host's limits. maxFlows of 0 or less asks for the default, more than
// MAX_MAX_FLOWS is cut to it; the same for idleTimeoutSeconds (1 to MAX_IDLE_TIMEOUT_SECONDS).
// Logs the limits that a run will use. Any thread.
void configureRelay(int maxFlows, int idleTimeoutSeconds);

struct RelayLimits {
  int maxFlows;                // the cap, bounded by the descriptor limit's share; at least 1
  int64_t idleTimeoutMs;       // a flow idle for longer than this is closed
  int64_t shortIdleTimeoutMs;  // the same for DNS and echo flows; at most idleTimeoutMs
};
// The limits in force now: the configured ones, the cap bounded by RLIMIT_NOFILE /
// FLOW_DESCRIPTOR_SHARE, the short timeout the smaller of SHORT_IDLE_TIMEOUT_SECONDS and the
// host's. One getrlimit call; any thread.
RelayLimits currentRelayLimits();

// NativeUdpHookHandler.configureRelay(int maxFlows, int idleTimeoutSeconds).
extern "C" {
JNIEXPORT void JNICALL Java_com_kestrin_kpx_NativeUdpHookHandler_configureRelay(
    JNIEnv*, jclass, jint maxFlows, jint idleTimeoutSeconds);
}
