// The UDP relay loop and its control channel. The loop runs on the host thread that calls
// NativeUdpHookHandler.startHandling and stays there until it stops; its control socket on
// TUN_LOCAL_ADDRESS:UDP_CTRL_PORT takes the datagrams that wait, up to a batch per turn:
//   0x00 EXIT     ends the loop (any local sender);
//   0x01 FLUSH    closes every flow (any local sender);
//   0x45-0x4F     a whole IPv4 packet (any header length) to forward, accepted from the TUN
//                 loop's local UDP socket only (TUN_LOCAL_ADDRESS:g_tunLocalUdpPort);
//   other         unknown, counted and dropped.
// An empty datagram ends the loop as a failed receive. Each turn first closes the flows past
// their idle deadline; the wait lasts until the next deadline. Datagrams that the kernel drops on a
// full control socket are counted as ERR_UDP_CTRL_OVERFLOW when the next one is received.
// Log lines go out with the tag "[NDK] UdpHookHandler"; exceptions are raised on g_udpEnv.
//
// One relay runs at a time: the host calls startHandling again only after the previous call
// has returned. stopHandling may run on any thread.
#pragma once

#include <jni.h>

#include <atomic>

// The stop request: set by stopHandling and by EXIT, cleared when startHandling is entered.
extern std::atomic<bool> g_udpStopRequested;

// Runs the relay on the calling thread until it is stopped or fails for good; returns with
// a Java SocketException pending when it could not start or its wait kept failing.
void startHandling(JNIEnv* env, int tunFd, bool dnsRedirect, int dnsPort);
// Asks the relay to stop and wakes it with an EXIT datagram; returns at once.
void stopHandling();

// The bound control socket, or -1 after a Java exception has been raised.
int createCtrlSock();
// Takes one control datagram and acts on it; 0 when the loop must end.
int handleCtrl(int ctrlFd);
// As handleCtrl for every datagram that waits, up to RELAY_BATCH (udp/udp_buffers.h), taken
// with one recvmmsg and acted on in order: the loop's turn.
int handleCtrlBatch(int ctrlFd);

// NativeUdpHookHandler.startHandling(int tunFd, boolean dnsRedirect, int dnsPort) and
// NativeUdpHookHandler.stopHandling(); any nonzero dnsRedirect turns the redirection on.
extern "C" {
JNIEXPORT void JNICALL Java_com_kestrin_kpx_NativeUdpHookHandler_startHandling(JNIEnv* env, jobject,
                                                                               jint tunFd,
                                                                               jboolean dnsRedirect,
                                                                               jint dnsPort);
JNIEXPORT void JNICALL Java_com_kestrin_kpx_NativeUdpHookHandler_stopHandling(JNIEnv*, jobject);
}
