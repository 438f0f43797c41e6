package com.kestrin.kpx;

/** The library's TCP redirect table, as the host's TCP proxy asks it. */
public final class NativeTcpSocketCache {
  private NativeTcpSocketCache() {}

  /**
   * The real destination of a redirected TCP connection. The proxy's accepted connection
   * comes from the redirect address with the application's own source port; that port is the
   * key.
   *
   * <p>The answer packs the destination: bits 63 to 32 are the IPv4 address (its most
   * significant byte is the first octet), bits 15 to 0 the port. 0 means there is no
   * destination to give: a key outside 0 to 65535, or a port that no connection has used.
   * Any thread may call this, at any time, also while the TUN loop runs. It throws nothing.
   */
  public static native long getCacheEntry(int localPortKey);
}
