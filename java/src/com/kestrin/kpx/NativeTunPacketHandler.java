package com.kestrin.kpx;

/**
 * The library's TUN packet loop: TCP packets of the tunnel are redirected to the host's local
 * proxy and back, UDP packets are handed to the UDP relay ({@link NativeUdpHookHandler}).
 */
public final class NativeTunPacketHandler {
  private NativeTunPacketHandler() {}

  /**
   * Stores three values in the library, which keeps them for the life of the process and reads
   * them nowhere; nothing else happens and nothing is thrown. Any thread may call this, at any
   * time, also while the loop runs.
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
   * Asks the running loop to stop and returns at once; the loop ends on its own thread within
   * about a second, and {@link #startTunHandling} returns there. Call it from another thread
   * than the loop's. A stop hook that native code installed (tun/kpx_hooks.h) runs on the
   * calling thread before this returns. Throws nothing.
   */
  public static native void stopTunHandling();
}
