package com.kestrin.kpx;

/**
 * The library's TUN packet loop: TCP packets of the tunnel are redirected to the host's local
 * proxy and back, UDP packets are handed to the UDP relay ({@link NativeUdpHookHandler}).
 */
public final class NativeTunPacketHandler {
  private NativeTunPacketHandler() {}

  /**
   * Kept for the Java interface, so that a host whose code calls it finds the native: it stores
   * three values in the library, which keeps them for the life of the process and changes
   * nothing by them; no setting of the loop is made here, and a new host need not call it.
   * Nothing is thrown. Any thread may call this, at any time, also while the loop runs.
   */
  public static native void configureTunHandling(int a, int b, int c);

  /**
   * Runs the TUN loop on the calling thread and returns only when it has ended: after {@link
   * #stopTunHandling} (at once: well under 50 ms) or after repeated failures. While idle the
   * loop waits with no timeout and wakes nobody.
   *
   * <p>One run at a time in the process, each with its own state: a new run may follow on the
   * same or another thread. A call while a run is live waits for that run to end (at most 5
   * seconds) when its stop has been requested, as when a host reconnects (stop, then start at
   * once); otherwise, or when the old run does not end in time, it returns at once with
   * {@link IllegalStateException} "TUN loop already running", touching nothing of the live
   * run, and calls no start hook.
   *
   * <p>Throws (as a pending exception when the call returns) {@link java.net.SocketException}
   * with "UDP control socket creation has failed" when the loop cannot start (its stop
   * descriptor or its hand-off to the relay cannot be made), and with "TUN select failed" or
   * "TUN read failed" when it gives up after repeated failures of the same kind.
   *
   * @param tunFd the TUN device: each read yields one IPv4 packet, each write injects one
   */
  public static native void startTunHandling(int tunFd);

  /**
   * Asks the running loop to stop and returns at once; the loop's wait wakes at once, it ends
   * on its own thread and {@link #startTunHandling} returns there. A stop reaches the run that
   * is live when it is called; one made while no run is live is forgotten. Call it from
   * another thread than the loop's. A stop hook that native code installed (tun/kpx_hooks.h) runs on the
   * calling thread before this returns. Throws nothing.
   */
  public static native void stopTunHandling();
}
