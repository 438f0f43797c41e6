// The UDP relay loop and its control channel. The loop runs on the host thread that calls
// NativeUdpHookHandler.startHandling and stays there until its stop is requested.
//
// Its inputs, each turn: the control socket's next datagram, the link's packets up to a
// batch, and each ready flow's answers up to a batch:
// - the link from the TUN loop (link/udp_link.h), private to the process: every datagram is
//   a tunnelled IPv4 packet to forward (byte 0 0x45 to 0x4F, any header length), a UDP
//   datagram (udp/udp_forward.h) or an ICMP echo request (udp/echo_forward.h), or an
//   unknown message;
// - the control socket on TUN_LOCAL_ADDRESS:UDP_CTRL_PORT, open to every local sender:
//     0x01 FLUSH    closes every flow when a socket of this process sent it (the host's;
//                   udp/own_socket.h); from another process it is dropped and counted
//                   (ERR_UDP_CTRL_FOREIGN_SENDER), and every flow goes on;
//     0x00 EXIT     from the socket, dropped and counted (ERR_UDP_CTRL_FOREIGN_SENDER);
//                   only stopHandling ends the relay;
//     0x45-0x4F     a packet: dropped and counted likewise, packets come over the link only;
//     empty         dropped and counted as an unknown message (ERR_UDP_CTRL_UNKNOWN, 0);
//     other         unknown, counted (ERR_UDP_CTRL_UNKNOWN, byte 0) and dropped.
//   Datagrams that the kernel drops on a full control socket are counted as
//   ERR_UDP_CTRL_OVERFLOW when the next one is received.
// - the run's stop descriptor, which stopHandling makes readable.
// Log lines go out with the tag "[NDK] UdpHookHandler"; per-datagram lines are
// rate-limited (log/rate_limit.h). Exceptions are raised on the run's environment.
//
// One relay at a time (run/run_slot.h): a start while a run is live waits, up to
// RunSlot::START_WAIT_MS, for it to end when its stop has been requested, and is refused at
// once otherwise with java/lang/IllegalStateException "UDP relay already running", before
// anything of the live run is touched: each run has its own state (udp/relay_run.h). Each turn
// first closes the flows past their idle deadline; with no flows the relay waits with no timeout,
// with flows it wakes at the next flow's idle deadline.
#pragma once

#include <jni.h>

#include "udp/relay_run.h"

// Runs the relay on the calling thread until it is stopped or fails for good; returns with
// a Java SocketException pending when it could not start or its wait or its control socket
// kept failing, with an IllegalStateException when it was refused.
void startHandling(JNIEnv* env, int tunFd, bool dnsRedirect, int dnsPort);
// Requests the stop of the live relay, which wakes at once; returns at once. A stop while no
// relay is live is forgotten.
void stopHandling();

// The bound control socket (close-on-exec), or -1 after a Java exception has been raised on
// env.
int createCtrlSock(JNIEnv* env);
// Takes one datagram from the control socket, without blocking, and acts on it; 0 when
// the loop must end (its receive kept failing: a SocketException is pending on env).
int handleCtrl(JNIEnv* env, int ctrlFd);
// Takes the packets that wait on the link, up to RELAY_BATCH (udp/udp_buffers.h), with one
// recvmmsg, without blocking, and forwards each run of them together.
void handleLinkBatch();

// NativeUdpHookHandler.startHandling(int tunFd, boolean dnsRedirect, int dnsPort) and
// NativeUdpHookHandler.stopHandling(); any nonzero dnsRedirect turns the redirection on.
extern "C" {
JNIEXPORT void JNICALL Java_com_kestrin_kpx_NativeUdpHookHandler_startHandling(JNIEnv* env, jobject,
                                                                               jint tunFd,
                                                                               jboolean dnsRedirect,
                                                                               jint dnsPort);
JNIEXPORT void JNICALL Java_com_kestrin_kpx_NativeUdpHookHandler_stopHandling(JNIEnv*, jobject);
}
