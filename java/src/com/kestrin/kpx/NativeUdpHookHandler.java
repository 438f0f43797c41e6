package com.kestrin.kpx;

/**
 * The library's UDP relay: every UDP packet of the tunnel goes out through a protected socket
 * of its own flow, and each answer comes back into the TUN device.
 */
public final class NativeUdpHookHandler {
  private NativeUdpHookHandler() {}

  /**
   * Runs the UDP relay on the calling thread and returns only when it has stopped: after
   * {@link #stopHandling} (at once: well under 50 ms) or after repeated failures of its wait
   * or of its control socket. Nothing another app sends ends it: an EXIT or an empty datagram
   * on its control port is dropped and counted. With no flows it waits with no timeout; with
   * flows it wakes at the next flow's idle deadline. Register the socket-protection method
   * ({@link NorvaneInitializer#nativeConfigureSocketProtectionMethod}) first: until then every
   * new flow is dropped.
   *
   * <p>One relay at a time in the process, each run with its own state. A call while a relay
   * is live waits for it to end (at most 5 seconds) when its stop has been requested, as when
   * a host reconnects (stop, then start at once); otherwise, or when the old run does not end
   * in time, it returns at once with {@link IllegalStateException} "UDP relay already
   * running", touching nothing of the live relay (neither its environment nor its DNS
   * settings).
   *
   * <p>Throws (as a pending exception when the call returns) {@link java.net.SocketException}
   * with "UDP control socket creation has failed" or "UDP control socket bind has failed" when
   * the relay cannot start, with "UDP select failed" when it cannot set up its wait or gives
   * up after repeated failures of it, and with "UDP read failed" when receives on its control
   * socket keep failing.
   *
   * @param tunFd the TUN device that the answers are written into
   * @param dnsRedirect whether datagrams to the tunnel's DNS address, 9.9.9.9 port 53, go to
   *     the host's DNS service instead
   * @param dnsPort the port of the host's DNS service on 127.0.0.1
   */
  public static native void startHandling(int tunFd, boolean dnsRedirect, int dnsPort);

  /**
   * Sets the relay's limits: how many flows it holds at once and how long a flow may stay idle.
   * Any thread may call it at any time; a run of {@link #startHandling} takes the limits when it
   * makes its flow table (at its first flow), so a call made while a relay runs reaches the next
   * run. Without a call the defaults hold. Throws nothing.
   *
   * <p>Each flow (one four-tuple of application address and port, destination address and
   * port) holds one socket, so the cap bounds the descriptors that the relay takes. When the
   * table is full, a new flow closes the least recently active one, counted as {@link
   * ErrorStorage#ERR_UDP_FLOW_EVICTED}: a flood of datagrams to many ports (a scanner, a
   * peer-to-peer client) costs at most the cap, never the process's descriptors. Whatever is
   * asked, the relay holds at most a quarter of the process's descriptor limit (RLIMIT_NOFILE)
   * at the moment it makes its table, and at least one flow.
   *
   * <p>A flow with no datagram in either direction for longer than its idle timeout is closed
   * within about a second of that moment; its next datagram starts a new flow from another
   * local port. The idle timeout set here is that of every flow but DNS (UDP to port 53, the
   * redirected queries included) and ping: those are closed after 10 s, or after this timeout
   * when it is shorter. The default, 120 s, keeps quiet flows (voice, games, QUIC between
   * bursts) on the same port, which NAT-like behaviour asks for (RFC 4787: at least 2
   * minutes); a shorter one frees descriptors sooner. An idle relay wakes only at those
   * deadlines.
   *
   * @param maxFlows the most flows at once; 0 or less for the default, 1024; at most 65536
   * @param idleTimeoutSeconds seconds of idleness after which a flow other than DNS or ping is
   *     closed; 0 or less for the default, 120; at most 86400
   */
  public static native void configureRelay(int maxFlows, int idleTimeoutSeconds);

  /**
   * Asks the running relay to stop and returns at once, without waiting for it: it sets the
   * run's stop request and wakes the relay through a descriptor of that run, private to the
   * process, so the relay ends at once. A stop reaches the relay that is live when it is
   * called; one made while none is live is forgotten. Call it from another thread than the
   * relay's. Throws nothing.
   */
  public static native void stopHandling();
}
