package com.kestrin.kpx;

/**
 * The library's UDP relay: every UDP packet of the tunnel goes out through a protected socket
 * of its own flow, and each answer comes back into the TUN device.
 */
public final class NativeUdpHookHandler {
  private NativeUdpHookHandler() {}

  /**
   * Runs the UDP relay on the calling thread and returns only when it has stopped: after
   * {@link #stopHandling} (within about a second), after repeated failures of its wait, or,
   * without an exception, when a receive on its control socket fails (an "ERR_UDP_CTRL_RECV"
   * count and an ERROR log line tell it). One relay at a time in the process; call
   * it again only after the previous call has returned. Register the socket-protection method
   * ({@link NorvaneInitializer#nativeConfigureSocketProtectionMethod}) first: until then every
   * new flow is dropped.
   *
   * <p>Throws (as a pending exception when the call returns) {@link java.net.SocketException}
   * with "UDP control socket creation has failed" or "UDP control socket bind has failed" when
   * the relay cannot start, and with "UDP select failed" when it cannot set up its wait or
   * gives up after repeated failures of it.
   *
   * @param tunFd the TUN device that the answers are written into
   * @param dnsRedirect whether datagrams to the tunnel's DNS address, 9.9.9.9 port 53, go to
   *     the host's DNS service instead
   * @param dnsPort the port of the host's DNS service on 127.0.0.1
   */
  public static native void startHandling(int tunFd, boolean dnsRedirect, int dnsPort);

  /**
   * Asks the running relay to stop and returns at once, without waiting for it: it sets the
   * stop request and sends the relay an EXIT datagram on its control port, so the relay ends
   * at once, or within about a second if that datagram is lost. Call it from another thread
   * than the relay's. Throws nothing.
   */
  public static native void stopHandling();
}
