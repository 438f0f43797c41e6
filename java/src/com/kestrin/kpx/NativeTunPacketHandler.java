package com.kestrin.kpx;

/**
 * The library's TUN packet loop: TCP packets of the tunnel are redirected to the host's local
 * proxy and back, UDP packets are handed to the UDP relay ({@link NativeUdpHookHandler}).
 */
public final class NativeTunPacketHandler {
  private NativeTunPacketHandler() {}

  /**
   * Stores three settings for the loop; nothing else happens and nothing is thrown. Any thread
   * may call this, at any time.
   */
  public static native void configureTunHandling(int a, int b, int c);

  /**
   * Runs the TUN loop on the calling thread and returns only when it has ended: after {@link
   * #stopTunHandling} (within about a second) or after repeated failures. One run at a time in
   * the process; a new run may follow on the same or another thread.
   *
   * <p>Throws (as a pending exception when the call returns) {@link java.net.SocketException}
   * with "UDP control socket creation has failed" or "UDP control socket bind has failed" when
   * the loop cannot start, and with "TUN select failed" or "TUN read failed" when it gives up
   * after repeated failures of the same kind.
   *
   * @param tunFd the TUN device: each read yields one IPv4 packet, each write injects one
   */
  public static native void startTunHandling(int tunFd);

  /**
   * Asks the running loop to stop and returns at once; the loop ends on its own thread. Call
   * it from another thread than the loop's. Throws nothing.
   */
  public static native void stopTunHandling();
}
