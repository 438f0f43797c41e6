package com.kestrin.kpx;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

/**
 * A reference host for the library, the part that an Android VPN app provides, on plain
 * Linux: it registers the protection method and the packet logger, opens the TUN device,
 * runs the TCP proxy, and runs the TUN loop and the UDP relay each on a thread of its own,
 * in the order the library requires. The DNS service is any server on 127.0.0.1 at the
 * port given (the tests run dnsmasq there).
 *
 * <p>It reads commands from standard input, one a line: "counters" pulls and prints the
 * failure counters (cells named as "ERR_TCP_UNKNOWN_FLOW[0] = 3", type and detail), "stop" (or the end of input) stops both loops, measures how long each
 * took to return, prints the proxy's summary, the counters and the descriptors left open
 * beside those open before the loops started, and exits. Every report line on standard
 * output starts with "host: "; the library's log goes to standard error.
 *
 * <pre>
 * java -Djava.library.path=LIBDIRS -cp kpx.jar com.kestrin.kpx.ReferenceHost --tun tun0
 *     [--uplink 192.0.2.1] [--mark 0x6b7078] [--dns-port 5353] [--no-dns-redirect]
 *     [--occupy-fds 1100]
 * </pre>
 */
public final class ReferenceHost {
  private static final HostLog LOG = HostLog.STDOUT;
  private static final String TUN_ADDRESS = "172.21.39.91";
  private static final int PROXY_PORT = 1337;
  private static final long STOP_WAIT_MS = 5000;

  private String tunName;
  private String uplink = "192.0.2.1";
  private int mark = 0x6b7078;
  private int dnsPort = 5353;
  private boolean dnsRedirect = true;
  private int occupyFds;

  private int tunFd = -1;
  private TcpProxy proxy;
  private LoopThread tunLoop;
  private LoopThread udpLoop;
  private int pulls;

  /** A loop entry point on its own thread, with the time it returned and what it threw. */
  private static final class LoopThread extends Thread {
    private final Runnable body;
    volatile long endNanos;
    volatile Throwable thrown;

    LoopThread(String name, Runnable body) {
      super(name);
      this.body = body;
      setDaemon(true);
    }

    @Override
    public void run() {
      try {
        body.run();
      } catch (Throwable t) {
        thrown = t;
      } finally {
        endNanos = System.nanoTime();
      }
    }
  }

  public static void main(String[] args) throws Exception {
    ReferenceHost host = new ReferenceHost();
    host.parse(args);
    host.run();
  }

  private void parse(String[] args) {
    for (int i = 0; i < args.length; i++) {
      String a = args[i];
      switch (a) {
        case "--tun" -> tunName = args[++i];
        case "--uplink" -> uplink = args[++i];
        case "--mark" -> mark = Integer.decode(args[++i]);
        case "--dns-port" -> dnsPort = Integer.parseInt(args[++i]);
        case "--no-dns-redirect" -> dnsRedirect = false;
        case "--occupy-fds" -> occupyFds = Integer.parseInt(args[++i]);
        default -> throw new IllegalArgumentException("unknown argument " + a);
      }
    }
    if (tunName == null) throw new IllegalArgumentException("--tun NAME is required");
  }

  private void run() throws Exception {
    System.loadLibrary("kpx");
    // The protection method must be in place before the relay starts: until then every
    // new flow is refused.
    Protector.configure(mark, LOG);
    NorvaneInitializer.nativeConfigureSocketProtectionMethod(Protector.class,
        Protector.PROTECT_METHOD);
    NorvaneInitializer.nativeConfigurePacketLogger(Protector.class, Protector.LOG_METHOD);

    if (occupyFds > 0) {
      int[] held = HostNatives.occupyDescriptors(occupyFds);
      LOG.line("holding " + held.length + " descriptors, up to " + held[held.length - 1]);
    }
    tunFd = HostNatives.openTun(tunName);
    proxy = new TcpProxy(new InetSocketAddress(InetAddress.getByName(TUN_ADDRESS), PROXY_PORT),
        InetAddress.getByName(uplink), LOG);
    proxy.start();
    ErrorStorage.pull(); // starts the report from zero and loads what the report needs
    warmUpSockets();
    Set<String> fdsBefore = fdLines();

    udpLoop = new LoopThread("kpx-udp-relay",
        () -> NativeUdpHookHandler.startHandling(tunFd, dnsRedirect, dnsPort));
    tunLoop = new LoopThread("kpx-tun-loop", () -> NativeTunPacketHandler.startTunHandling(tunFd));
    udpLoop.start();
    tunLoop.start();
    LOG.line(String.format("ready: tun %s fd=%d, proxy %s:%d, uplink %s, mark 0x%x, dns %s",
        tunName, tunFd, TUN_ADDRESS, PROXY_PORT, uplink, mark,
        dnsRedirect ? "redirected to 127.0.0.1:" + dnsPort : "not redirected"));
    LOG.line("descriptors before start: " + fdsBefore.size());

    BufferedReader in =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    String command;
    while ((command = in.readLine()) != null) {
      command = command.trim();
      if (command.equals("stop")) break;
      if (command.equals("counters")) {
        printCounters();
      } else if (!command.isEmpty()) {
        LOG.line("unknown command: " + command);
      }
    }
    boolean stopped = stop();
    LOG.line(proxy.summary());
    LOG.line("protected sockets: " + Protector.protectedCount() + ", refused: "
        + Protector.refusedCount());
    printCounters();
    reportDescriptors(fdsBefore);
    proxy.close();
    HostNatives.closeFd(tunFd);
    LOG.line("done");
    System.exit(stopped ? 0 : 3);
  }

  /**
   * Connects, uses and closes one loopback connection the way the proxy does. The JVM makes
   * a descriptor of its own (a socket pair it keeps for closing sockets in use) the first
   * time it needs one; made now, it is not taken for a descriptor that the loops left open.
   */
  private static void warmUpSockets() throws IOException, InterruptedException {
    InetAddress loopback = InetAddress.getByName("127.0.0.1");
    try (ServerSocket server = new ServerSocket(0, 1, loopback)) {
      Thread acceptor = new Thread(() -> {
        try (Socket s = server.accept()) {
          s.getOutputStream().write(1);
          s.shutdownOutput();
        } catch (IOException ignored) {
          // The connecting side reports the failure.
        }
      });
      acceptor.start();
      try (Socket client = new Socket()) {
        client.bind(new InetSocketAddress(loopback, 0));
        client.connect(server.getLocalSocketAddress(), 2000);
        client.getInputStream().read();
      }
      acceptor.join();
    }
  }

  /** Stops both loops and reports, for each, the time from its stop call to its return. */
  private boolean stop() throws InterruptedException {
    ThreadMXBean threads = ManagementFactory.getThreadMXBean();
    if (threads.isThreadCpuTimeSupported()) {
      LOG.line(String.format("cpu time: tun loop %.2f s, udp relay %.2f s",
          threads.getThreadCpuTime(tunLoop.getId()) / 1e9,
          threads.getThreadCpuTime(udpLoop.getId()) / 1e9));
    }
    long tunStop = System.nanoTime();
    NativeTunPacketHandler.stopTunHandling();
    long udpStop = System.nanoTime();
    NativeUdpHookHandler.stopHandling();
    boolean ok = report("tun loop", tunLoop, tunStop);
    ok &= report("udp relay", udpLoop, udpStop);
    return ok;
  }

  private static boolean report(String name, LoopThread loop, long stopNanos)
      throws InterruptedException {
    loop.join(STOP_WAIT_MS);
    if (loop.isAlive()) {
      LOG.line(name + " did not stop within " + STOP_WAIT_MS + " ms");
      return false;
    }
    long ms = Math.max(0, (loop.endNanos - stopNanos) / 1_000_000L);
    LOG.line(name + " stopped in " + ms + " ms");
    if (loop.thrown != null) {
      LOG.line(name + " ended with " + loop.thrown);
      return false;
    }
    return true;
  }

  /**
   * Pulls the counters (which resets them) and prints the non-zero cells by name, each line
   * tagged with the number of the pull, then a closing line for the pull.
   */
  private void printCounters() {
    int pull = ++pulls;
    List<String> cells = ErrorStorage.namedCells(ErrorStorage.pull());
    for (String cell : cells) LOG.line("counter #" + pull + " " + cell);
    LOG.line("counters #" + pull + ": "
        + (cells.isEmpty() ? "all zero" : cells.size() + " non-zero cells"));
  }

  private static Set<String> fdLines() throws IOException {
    return new LinkedHashSet<>(Arrays.asList(HostNatives.listOpenFds().split("\n")));
  }

  /** For a socket descriptor line, its protocol and addresses as /proc/self/net shows them. */
  private static String describeSocket(String fdLine) {
    int at = fdLine.indexOf("socket:[");
    if (at < 0) return "";
    String inode = fdLine.substring(at + 8, fdLine.indexOf(']', at));
    for (String proto : new String[] {"tcp", "udp", "raw", "tcp6", "udp6", "raw6"}) {
      try {
        for (String row : Files.readAllLines(Path.of("/proc/self/net/" + proto))) {
          String[] f = row.trim().split("\\s+");
          if (f.length > 9 && f[9].equals(inode)) {
            return " (" + proto + " " + hexAddress(f[1]) + " -> " + hexAddress(f[2]) + ", state "
                + f[3] + ")";
          }
        }
      } catch (IOException | RuntimeException e) {
        // The description is a help for the reader; the descriptor is reported anyway.
      }
    }
    return "";
  }

  /** "0100007F:1538" (address in host order on little-endian machines) as "127.0.0.1:5432". */
  private static String hexAddress(String field) {
    String[] parts = field.split(":");
    if (parts[0].length() > 8) return "[" + parts[0] + "]:" + Integer.parseInt(parts[1], 16);
    long a = Long.parseLong(parts[0], 16);
    return String.format("%d.%d.%d.%d:%d", a & 0xFF, (a >> 8) & 0xFF, (a >> 16) & 0xFF,
        (a >> 24) & 0xFF, Integer.parseInt(parts[1], 16));
  }

  /** Compares the open descriptors with those open before the loops started. */
  private void reportDescriptors(Set<String> before) throws IOException, InterruptedException {
    if (!proxy.awaitIdle(STOP_WAIT_MS)) {
      LOG.line("proxy still has " + proxy.activeConnections() + " connections open");
    }
    // A JVM thread may hold a file open for a moment (class loading, /proc reads): a
    // difference counts only when it is still there after a few looks.
    Set<String> after = fdLines();
    List<String> left = new ArrayList<>();
    List<String> gone = new ArrayList<>();
    for (int look = 0; look < 5; look++) {
      if (look > 0) {
        Thread.sleep(200);
        after = fdLines();
      }
      left.clear();
      gone.clear();
      for (String line : after) if (!before.contains(line)) left.add(line);
      for (String line : before) if (!after.contains(line)) gone.add(line);
      if (left.isEmpty() && gone.isEmpty()) break;
    }
    LOG.line("descriptors before start: " + before.size() + ", after stop: " + after.size()
        + ", left open: " + left.size() + ", closed: " + gone.size());
    for (String line : left) LOG.line("descriptor left open: " + line + describeSocket(line));
    for (String line : gone) LOG.line("descriptor closed: " + line);
  }
}
