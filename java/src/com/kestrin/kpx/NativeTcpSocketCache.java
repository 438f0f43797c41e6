package com.kestrin.kpx;

/**
 * The library's TCP redirect table, as the host's TCP proxy asks it.
 *
 * <p>Every redirected connection reaches the proxy from the redirect address and a port of
 * its own, its proxy-side port: that port is the key of both methods. It is the
 * application's own source port, unless another live connection from that port (to another
 * destination) already reaches the proxy from it; then the library gives the connection
 * another port, and {@link #getOriginalPort} tells the application's.
 *
 * <p>Entries live as long as their connections: a reset, or a FIN in each direction, ends
 * one, and so do 120 seconds without a segment before the proxy has answered the SYN, or
 * 24 hours without a segment after. A closed connection still carries its last segments,
 * and its port goes to no other connection for 120 seconds after the close. The answer for
 * a port stays that of its last connection until a new connection takes the port.
 */
public final class NativeTcpSocketCache {
  private NativeTcpSocketCache() {}

  /**
   * The real destination of a redirected TCP connection, by the port that the proxy's
   * accepted connection comes from (its remote port).
   *
   * <p>The answer packs the destination: bits 63 to 32 are the IPv4 address (its most
   * significant byte is the first octet), bits 15 to 0 the port. 0 means there is no
   * destination to give: a key outside 0 to 65535, or a port that no connection has used.
   * Any thread may call this, at any time, also while the TUN loop runs. It throws nothing.
   */
  public static native long getCacheEntry(int localPortKey);

  /**
   * The source port that the application used for the connection that the proxy sees come
   * from {@code proxyPort}: {@code proxyPort} itself for a connection that kept its port,
   * the application's port for one that was given another. With the connection's
   * destination ({@link #getCacheEntry}) and the interface's address, 172.21.39.91, it makes
   * the four-tuple under which the application's socket knows the connection (on Android,
   * what {@code ConnectivityManager.getConnectionOwnerUid} takes to find the owning app).
   *
   * <p>0 when there is nothing to tell: a key outside 0 to 65535 (logged as illegal, like
   * {@link #getCacheEntry}), or a port that no connection has used. Any thread may call
   * this, at any time. It throws nothing.
   */
  public static native int getOriginalPort(int proxyPort);

  /**
   * The real destination of a redirected IPv6 TCP connection, by the port that the proxy's
   * accepted connection comes from: the proxy listens on {@code [fd6b:7078::1]:1337} too, and
   * every redirected IPv6 connection reaches it from {@code [2001:db8:6b70::25]:port}. The
   * IPv6 ports are keys of their own: port Q here and port Q of {@link #getCacheEntry} are
   * two connections.
   *
   * <p>The answer is 18 bytes: the 16 bytes of the IPv6 address, then the 2 bytes of the
   * port, in network order ({@code InetAddress.getByAddress(Arrays.copyOf(entry, 16))} and
   * {@code ((entry[16] & 0xff) << 8) | (entry[17] & 0xff)}). Null when there is nothing to
   * give: a key outside 0 to 65535, or a port that no IPv6 connection has used. Entries
   * live as those of {@link #getCacheEntry} do. Any thread may call this, at any time.
   */
  public static native byte[] getCacheEntry6(int port);

  /**
   * The source port that the application used for the IPv6 connection that the proxy sees
   * come from {@code proxyPort} (with {@link #getCacheEntry6}, as {@link #getOriginalPort} is
   * for IPv4); 0 when no IPv6 connection has used the port or the key is outside 0 to 65535.
   */
  public static native int getOriginalPort6(int proxyPort);
}
