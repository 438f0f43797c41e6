package com.kestrin.kpx;

import java.io.Closeable;
import java.io.IOException;
import java.net.Inet6Address;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.LongAdder;

/**
 * The host's local TCP proxy on 172.21.39.91:1337. The TUN loop delivers every redirected
 * connection here from 203.0.113.37 and a port of its own (the application's source port,
 * unless another connection from that port holds it); the proxy asks
 * {@link NativeTcpSocketCache#getCacheEntry} with that port for the real destination and
 * {@link NativeTcpSocketCache#getOriginalPort} for the application's source port,
 * connects there from a socket that the host has protected (which policy routing sends out of
 * the uplink, not into the tunnel) and relays both directions, half-closes included. The
 * outgoing socket is never bound to an address: a phone's uplink and its address change as
 * it moves between networks, and each new connection leaves by the uplink of that moment. One thread per
 * direction of each connection, each with a small stack, so that thousands of connections
 * at once cost little memory; the two blocking threads moved as much as one thread with a
 * selector per connection, at the same CPU, and are simpler (bench/java/ProxyCopyBench.java
 * measures the ways of copying).
 *
 * <p>Listening on an IPv6 address ({@code [fd6b:7078::1]:1337}) it is the IPv6 proxy: the
 * TUN loop delivers redirected IPv6 connections from {@code 2001:db8:6b70::25}, and the
 * proxy asks {@link NativeTcpSocketCache#getCacheEntry6} and
 * {@link NativeTcpSocketCache#getOriginalPort6}; its report lines start with "proxy6:".
 *
 * <p>For fault tests the proxy can go away and come back: {@link #abort} resets the
 * connections of one application port, {@link #stopServing} closes the listening socket and
 * resets every connection, and {@link #start} listens again.
 */
public final class TcpProxy implements Closeable {
  private static final int BACKLOG = 1024;
  private static final int CONNECT_TIMEOUT_MS = 5000;
  /**
   * The copy buffer of each direction: direct, so that the channels read and write it with no
   * copy through a temporary one. 64 KiB moved as much as 256 KiB (bench/java/ProxyCopyBench.java,
   * and iperf3 through the tunnel at MTU 1500 and 65520) at a quarter of the memory per
   * connection.
   */
  private static final int BUFFER_SIZE = 64 * 1024;
  /**
   * Copy buffers that ended connections gave back, at most BUFFERS_KEPT of them: a direct
   * buffer's memory returns only when the collector finds the buffer, which a heap that hardly
   * fills may take long to do, so connections reuse them instead.
   */
  private static final ConcurrentLinkedQueue<ByteBuffer> BUFFERS = new ConcurrentLinkedQueue<>();
  private static final AtomicInteger BUFFERS_FREE = new AtomicInteger();
  private static final int BUFFERS_KEPT = 256;
  private static final String REDIRECT_ADDRESS = "203.0.113.37";
  private static final String REDIRECT_ADDRESS6 = "2001:db8:6b70::25";
  private static final long THREAD_STACK_BYTES = 256 * 1024;

  private final InetSocketAddress listenAddress;
  private final Protection protection;
  private final HostLog log;
  private final InetAddress redirectAddress;
  private final boolean ipv6;
  private final String name;
  private final AtomicInteger active = new AtomicInteger();
  private final AtomicInteger peak = new AtomicInteger();
  private final AtomicInteger accepted = new AtomicInteger();
  private final AtomicInteger unknown = new AtomicInteger();
  private final AtomicInteger refused = new AtomicInteger();
  private final AtomicInteger failed = new AtomicInteger();
  private final AtomicInteger remapped = new AtomicInteger();
  private final LongAdder bytesUp = new LongAdder();
  private final LongAdder bytesDown = new LongAdder();
  private final Map<String, AtomicInteger> destinations = new ConcurrentHashMap<>();
  /**
   * How the host takes a socket out of the tunnel before it connects: on Android
   * {@code VpnService::protect}, here {@link Protector#protectSocket}.
   */
  @FunctionalInterface
  public interface Protection {
    /** Answers true when the socket now bypasses the tunnel. */
    boolean protect(Socket socket);
  }

  /** One open connection: the application's source port and the two sockets. */
  private record Open(int appPort, Socket[] sockets) {}

  /** Every open connection, by the port it comes from (unique while it is open). */
  private final Map<Integer, Open> open = new ConcurrentHashMap<>();
  private volatile ServerSocket server;
  private Thread acceptThread;

  public TcpProxy(InetSocketAddress listenAddress, Protection protection, HostLog log)
      throws IOException {
    this.listenAddress = listenAddress;
    this.protection = protection;
    this.log = log;
    this.ipv6 = listenAddress.getAddress() instanceof Inet6Address;
    this.redirectAddress = InetAddress.getByName(ipv6 ? REDIRECT_ADDRESS6 : REDIRECT_ADDRESS);
    this.name = ipv6 ? "proxy6" : "proxy";
  }

  /** Binds the listening socket and starts accepting on a thread of its own. */
  public void start() throws IOException {
    ServerSocket listening = ServerSocketChannel.open().socket();
    listening.setReuseAddress(true);
    listening.bind(listenAddress, BACKLOG);
    server = listening;
    acceptThread = new Thread(() -> acceptLoop(listening), "kpx-proxy-accept");
    acceptThread.setDaemon(true);
    acceptThread.start();
  }

  private static Thread thread(Runnable body, String name) {
    Thread t = new Thread(null, body, name, THREAD_STACK_BYTES);
    t.setDaemon(true);
    return t;
  }

  private void acceptLoop(ServerSocket server) {
    while (!server.isClosed()) {
      Socket client;
      try {
        client = server.accept();
      } catch (IOException e) {
        if (server.isClosed()) break;
        log.line(name + " accept failed: " + e);
        pause(); // a failure that repeats (no descriptors left) must not spin
        continue;
      }
      peak.accumulateAndGet(active.incrementAndGet(), Math::max);
      thread(() -> serve(client), "kpx-proxy-conn").start();
    }
  }

  private static void pause() {
    try {
      Thread.sleep(50);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  private void serve(Socket client) {
    Socket upstream = null;
    Open pair = null;
    try {
      int port = client.getPort();
      // Only the TUN loop's rewritten connections come from the redirect address; any other
      // local client could pick a source port and borrow another connection's destination.
      if (!client.getInetAddress().equals(redirectAddress)) {
        refused.incrementAndGet();
        log.line(name + ": refused " + client.getInetAddress().getHostAddress() + ":" + port
            + ", not from " + redirectAddress.getHostAddress());
        return;
      }
      if (ipv6) {
        byte[] entry6 = NativeTcpSocketCache.getCacheEntry6(port);
        if (entry6 == null) {
          unknown.incrementAndGet();
          log.line("proxy6: no destination for port " + port);
          return;
        }
        int appPort6 = NativeTcpSocketCache.getOriginalPort6(port);
        if (appPort6 != port) remapped.incrementAndGet();
        InetSocketAddress destination6 = decode6(entry6);
        String name6 = "[" + destination6.getAddress().getHostAddress() + "]:"
            + destination6.getPort();
        int n6 = accepted.incrementAndGet();
        destinations.computeIfAbsent(name6, k -> new AtomicInteger()).incrementAndGet();
        log.line(String.format(
            "proxy6: conn %d from [%s]:%d -> %s (getCacheEntry6(%d) = %s, getOriginalPort6(%d) = %d)",
            n6, client.getInetAddress().getHostAddress(), port, name6, port,
            HexFormat.of().formatHex(entry6), port, appPort6));
        upstream = SocketChannel.open().socket();
        pair = new Open(appPort6, new Socket[] {client, upstream});
        open.put(port, pair);
        relay(client, upstream, destination6);
        return;
      }
      long entry = NativeTcpSocketCache.getCacheEntry(port);
      if (entry == 0) {
        unknown.incrementAndGet();
        log.line("proxy: no destination for " + client.getInetAddress().getHostAddress() + ":"
            + port);
        return;
      }
      // The application's own source port: the same as the port the connection comes from,
      // unless the library gave it another because that one was held.
      int appPort = NativeTcpSocketCache.getOriginalPort(port);
      if (appPort != port) remapped.incrementAndGet();
      InetSocketAddress destination = decode(entry);
      String name = destination.getAddress().getHostAddress() + ":" + destination.getPort();
      int n = accepted.incrementAndGet();
      destinations.computeIfAbsent(name, k -> new AtomicInteger()).incrementAndGet();
      log.line(String.format(
          "proxy: conn %d from %s:%d -> %s (getCacheEntry(%d) = 0x%016x, getOriginalPort(%d) = %d)",
          n, client.getInetAddress().getHostAddress(), port, name, port, entry, port, appPort));
      upstream = SocketChannel.open().socket();
      pair = new Open(appPort, new Socket[] {client, upstream});
      open.put(port, pair);
      relay(client, upstream, destination);
    } catch (IOException | InterruptedException e) {
      failed.incrementAndGet();
      log.line(name + ": connection failed: " + e);
    } finally {
      if (pair != null) open.remove(client.getPort(), pair);
      closeQuietly(upstream);
      closeQuietly(client);
      active.decrementAndGet();
    }
  }

  /**
   * Connects upstream from a protected socket, unbound (the kernel takes the source address of
   * the uplink that the routes name now), and relays both directions until both end.
   */
  private void relay(Socket client, Socket upstream, InetSocketAddress destination)
      throws IOException, InterruptedException {
    if (!protection.protect(upstream)) {
      throw new IOException("the upstream socket is not protected");
    }
    upstream.connect(destination, CONNECT_TIMEOUT_MS);
    client.setTcpNoDelay(true);
    upstream.setTcpNoDelay(true);
    Thread back = thread(() -> pump(upstream, client, bytesDown), "kpx-proxy-down");
    back.start();
    pump(client, upstream, bytesUp);
    back.join();
  }

  /** The 18-byte IPv6 entry: 16 bytes of address, then the port, in network order. */
  static InetSocketAddress decode6(byte[] entry) throws IOException {
    if (entry.length != 18) throw new IOException("an IPv6 entry of " + entry.length + " bytes");
    int port = ((entry[16] & 0xFF) << 8) | (entry[17] & 0xFF);
    return new InetSocketAddress(InetAddress.getByAddress(Arrays.copyOf(entry, 16)), port);
  }

  /** The packed entry holds the address in bits 63..32 and the port in bits 15..0. */
  static InetSocketAddress decode(long entry) throws IOException {
    int ip = (int) (entry >>> 32);
    int port = (int) (entry & 0xFFFF);
    byte[] octets = {(byte) (ip >>> 24), (byte) (ip >>> 16), (byte) (ip >>> 8), (byte) ip};
    return new InetSocketAddress(InetAddress.getByAddress(octets), port);
  }

  /**
   * Copies from one socket to the other until end of stream, then half-closes the other. Both
   * are blocking channels (the sockets come from ServerSocketChannel and SocketChannel) and the
   * buffer is direct: each chunk costs one read and one write into the kernel and no copy in
   * the JVM, where a stream copies every chunk once more between a byte[] and the JDK's
   * temporary direct buffer. That cut the proxy's CPU per GB (the host process's beside its TUN
   * loop thread's) by about a third on uploads at MTU 1500 in scripts/bench.sh's iperf3 run.
   */
  private static void pump(Socket from, Socket to, LongAdder counter) {
    ByteBuffer buffer = takeBuffer();
    SocketChannel in = from.getChannel(), out = to.getChannel();
    try {
      int n;
      while ((n = in.read(buffer)) > 0) {
        buffer.flip();
        while (buffer.hasRemaining()) out.write(buffer);
        buffer.clear();
        counter.add(n);
      }
      to.shutdownOutput();
    } catch (IOException e) {
      // A reset on one side ends both directions.
      closeQuietly(from);
      closeQuietly(to);
    } finally {
      giveBack(buffer);
    }
  }

  private static ByteBuffer takeBuffer() {
    ByteBuffer buffer = BUFFERS.poll();
    if (buffer == null) return ByteBuffer.allocateDirect(BUFFER_SIZE);
    BUFFERS_FREE.decrementAndGet();
    return buffer;
  }

  private static void giveBack(ByteBuffer buffer) {
    if (BUFFERS_FREE.incrementAndGet() > BUFFERS_KEPT) {
      BUFFERS_FREE.decrementAndGet();
      return;
    }
    buffer.clear();
    BUFFERS.offer(buffer);
  }

  private static void closeQuietly(Socket s) {
    if (s == null) return;
    try {
      s.close();
    } catch (IOException ignored) {
      // Nothing more can be done with a socket that fails to close.
    }
  }

  /** Closes a socket with a reset instead of an orderly end, as when a process dies. */
  private static void reset(Socket s) {
    try {
      s.setSoLinger(true, 0);
    } catch (IOException ignored) {
      // Closed already: nothing left to reset.
    }
    closeQuietly(s);
  }

  /**
   * Resets both sockets of the connections whose application source port is {@code port}
   * (every connection when it is -1), as if the proxy had died under them. Connections that
   * share that source port are all reset.
   *
   * @return the number of connections reset
   */
  public int abort(int port) {
    int n = 0;
    for (Open o : open.values()) {
      if (port != -1 && o.appPort() != port) continue;
      for (Socket s : o.sockets()) reset(s);
      n++;
    }
    return n;
  }

  /**
   * Closes the listening socket and resets every open connection: the proxy is gone until
   * {@link #start} is called again.
   *
   * @return the number of connections reset
   */
  public int stopServing() throws IOException {
    ServerSocket listening = server;
    if (listening != null) listening.close();
    if (acceptThread != null) {
      try {
        acceptThread.join(2000);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    }
    return abort(-1);
  }

  /** Waits until no connection is open, at most timeoutMs; answers whether none is. */
  public boolean awaitIdle(long timeoutMs) throws InterruptedException {
    long end = System.nanoTime() + timeoutMs * 1_000_000L;
    while (active.get() > 0 && System.nanoTime() < end) Thread.sleep(20);
    return active.get() == 0;
  }

  public int activeConnections() {
    return active.get();
  }

  /** The most connections that were open at once. */
  public int peakConnections() {
    return peak.get();
  }

  public String summary() {
    StringBuilder sb = new StringBuilder();
    sb.append(String.format(
        "%s summary: %d relayed, %d without destination, %d refused, %d failed, %d bytes up,"
            + " %d bytes down, at most %d at once, %d from a remapped port",
        name, accepted.get(), unknown.get(), refused.get(), failed.get(), bytesUp.sum(),
        bytesDown.sum(), peak.get(), remapped.get()));
    for (Map.Entry<String, AtomicInteger> e : new TreeMap<>(destinations).entrySet()) {
      sb.append(String.format("%nhost: %s destination %s: %d connections", name, e.getKey(),
          e.getValue().get()));
    }
    return sb.toString();
  }

  @Override
  public void close() throws IOException {
    if (server != null) server.close();
    if (acceptThread != null) {
      try {
        acceptThread.join(2000);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    }
  }
}
