import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;

/**
 * How a plain-Java TCP proxy moves bytes between two sockets fastest: one stream over loopback
 * (127.0.0.1), a client that sends as fast as it can, the proxy under test, a server that reads
 * and drops, all in this JVM. For each way of copying: Gbit/s and the CPU time (user and system)
 * of the proxy's own threads per KiB moved, medians of ROUNDS rounds of SECONDS each.
 *
 * <p>Run: {@code java bench/java/ProxyCopyBench.java [SECONDS] [ROUNDS]} (defaults 2 and 3). It
 * opens sockets on 127.0.0.1 only.
 */
public final class ProxyCopyBench {
  private static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();
  private static final int END_BUFFER = 256 * 1024;

  /** One way of copying, started for each accepted connection with its upstream socket. */
  interface Copier {
    void start(Socket client, Socket upstream, List<Thread> threads) throws IOException;
  }

  /** The stream copy: a byte[] each way, one thread each way. */
  static Copier streams(int size) {
    return (client, upstream, threads) -> {
      threads.add(spawn(() -> copyStreams(client, upstream, size)));
      threads.add(spawn(() -> copyStreams(upstream, client, size)));
    };
  }

  static void copyStreams(Socket from, Socket to, int size) {
    byte[] buffer = new byte[size];
    try {
      InputStream in = from.getInputStream();
      OutputStream out = to.getOutputStream();
      int n;
      while ((n = in.read(buffer)) > 0) out.write(buffer, 0, n);
      to.shutdownOutput();
    } catch (IOException e) {
      // The round's end closes the sockets.
    }
  }

  /** Blocking channels: a ByteBuffer each way (direct or on the heap), one thread each way. */
  static Copier channels(int size, boolean direct) {
    return (client, upstream, threads) -> {
      SocketChannel a = client.getChannel(), b = upstream.getChannel();
      threads.add(spawn(() -> copyChannels(a, b, size, direct)));
      threads.add(spawn(() -> copyChannels(b, a, size, direct)));
    };
  }

  static void copyChannels(SocketChannel from, SocketChannel to, int size, boolean direct) {
    ByteBuffer buffer = direct ? ByteBuffer.allocateDirect(size) : ByteBuffer.allocate(size);
    try {
      while (from.read(buffer) > 0) {
        buffer.flip();
        while (buffer.hasRemaining()) to.write(buffer);
        buffer.clear();
      }
      to.shutdownOutput();
    } catch (IOException e) {
      // The round's end closes the sockets.
    }
  }

  /** One thread per connection: non-blocking channels and a selector, a direct buffer each way. */
  static Copier selector(int size) {
    return (client, upstream, threads) ->
        threads.add(spawn(() -> copySelected(client.getChannel(), upstream.getChannel(), size)));
  }

  static void copySelected(SocketChannel a, SocketChannel b, int size) {
    try (Selector selector = Selector.open()) {
      a.configureBlocking(false);
      b.configureBlocking(false);
      ByteBuffer ab = ByteBuffer.allocateDirect(size), ba = ByteBuffer.allocateDirect(size);
      SelectionKey ka = a.register(selector, SelectionKey.OP_READ);
      SelectionKey kb = b.register(selector, SelectionKey.OP_READ);
      while (true) {
        selector.select();
        selector.selectedKeys().clear();
        if (!step(a, b, ab) || !step(b, a, ba)) return;
        // Read a side while its buffer is empty; wait for room on a side that has bytes pending.
        ka.interestOps((ab.position() == 0 ? SelectionKey.OP_READ : 0)
            | (ba.position() > 0 ? SelectionKey.OP_WRITE : 0));
        kb.interestOps((ba.position() == 0 ? SelectionKey.OP_READ : 0)
            | (ab.position() > 0 ? SelectionKey.OP_WRITE : 0));
      }
    } catch (IOException e) {
      // The round's end closes the sockets.
    }
  }

  /** Reads what one side has when its buffer is empty and writes what the other side takes. */
  static boolean step(SocketChannel from, SocketChannel to, ByteBuffer buffer) throws IOException {
    if (buffer.position() == 0 && from.read(buffer) < 0) return false;
    if (buffer.position() > 0) {
      buffer.flip();
      to.write(buffer);
      buffer.compact();
    }
    return true;
  }

  static Thread spawn(Runnable body) {
    Thread t = new Thread(body);
    t.setDaemon(true);
    t.start();
    return t;
  }

  static double cpuSeconds(List<Thread> threads) {
    double sum = 0;
    for (Thread t : threads) sum += Math.max(0, THREADS.getThreadCpuTime(t.getId())) / 1e9;
    return sum;
  }

  /** One round: Gbit/s and proxy CPU ns per KiB. */
  static double[] round(Copier copier, double seconds) throws Exception {
    AtomicLong received = new AtomicLong();
    AtomicBoolean stop = new AtomicBoolean();
    List<Thread> proxyThreads = new ArrayList<>();
    List<Socket> sockets = new ArrayList<>();
    try (ServerSocketChannel server = ServerSocketChannel.open();
        ServerSocketChannel proxy = ServerSocketChannel.open()) {
      server.bind(new InetSocketAddress("127.0.0.1", 0));
      proxy.bind(new InetSocketAddress("127.0.0.1", 0));
      Thread sink = spawn(() -> {
        try (SocketChannel c = server.accept()) {
          ByteBuffer b = ByteBuffer.allocateDirect(END_BUFFER);
          int n;
          while ((n = c.read(b)) > 0) {
            received.addAndGet(n);
            b.clear();
          }
        } catch (IOException e) {
          // Closed at the round's end.
        }
      });
      SocketChannel client = SocketChannel.open(proxy.getLocalAddress());
      SocketChannel accepted = proxy.accept();
      SocketChannel upstream = SocketChannel.open(server.getLocalAddress());
      for (SocketChannel c : new SocketChannel[] {client, accepted, upstream}) {
        c.setOption(StandardSocketOptions.TCP_NODELAY, true);
        sockets.add(c.socket());
      }
      copier.start(accepted.socket(), upstream.socket(), proxyThreads);
      Thread source = spawn(() -> {
        ByteBuffer b = ByteBuffer.allocateDirect(END_BUFFER);
        try {
          while (!stop.get()) {
            b.clear();
            client.write(b);
          }
        } catch (IOException e) {
          // Closed at the round's end.
        }
      });
      Thread.sleep(500);
      long b0 = received.get();
      double c0 = cpuSeconds(proxyThreads);
      long t0 = System.nanoTime();
      Thread.sleep((long) (seconds * 1000));
      long b1 = received.get();
      double c1 = cpuSeconds(proxyThreads);
      double elapsed = (System.nanoTime() - t0) / 1e9;
      stop.set(true);
      for (Socket s : sockets) s.close();
      source.join(2000);
      sink.join(2000);
      for (Thread t : proxyThreads) t.join(2000);
      double bytes = b1 - b0;
      return new double[] {bytes * 8 / elapsed / 1e9, bytes > 0 ? (c1 - c0) * 1e9 / (bytes / 1024) : 0};
    }
  }

  static double median(double[] v) {
    double[] s = v.clone();
    Arrays.sort(s);
    return s[s.length / 2];
  }

  public static void main(String[] args) throws Exception {
    double seconds = args.length > 0 ? Double.parseDouble(args[0]) : 2;
    int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 3;
    Object[][] cases = {
        {"streams, byte[64 KiB], 2 threads", streams(64 * 1024)},
        {"streams, byte[256 KiB], 2 threads", streams(256 * 1024)},
        {"channels, heap 64 KiB, 2 threads", channels(64 * 1024, false)},
        {"channels, direct 64 KiB, 2 threads", channels(64 * 1024, true)},
        {"channels, direct 256 KiB, 2 threads", channels(256 * 1024, true)},
        {"selector, direct 64 KiB, 1 thread", selector(64 * 1024)},
        {"selector, direct 256 KiB, 1 thread", selector(256 * 1024)},
    };
    // A first pass that is thrown away, so that every case runs compiled code.
    for (Object[] c : cases) round((Copier) c[1], 0.5);
    System.out.printf("one stream over 127.0.0.1, %d rounds of %.1f s, medians%n", rounds, seconds);
    System.out.printf("%-38s %8s %18s%n", "copy", "Gbit/s", "proxy CPU ns/KiB");
    for (Object[] c : cases) {
      double[] rate = new double[rounds], cpu = new double[rounds];
      for (int r = 0; r < rounds; r++) {
        double[] f = round((Copier) c[1], seconds);
        rate[r] = f[0];
        cpu[r] = f[1];
      }
      System.out.printf("%-38s %8.2f %18.0f%n", c[0], median(rate), median(cpu));
    }
  }
}
