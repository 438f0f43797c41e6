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
import java.nio.ByteBuffer;
import java.nio.channels.DatagramChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.Semaphore;

/**
 * A reference host for the library, the part that an Android VPN app provides, on plain
 * Linux: it registers the protection method and the packet logger, opens the TUN device,
 * runs the TCP proxy, and runs the TUN loop and the UDP relay each on a thread of its own,
 * in the order the library requires. The DNS service is any server on 127.0.0.1 at the
 * port given (the tests run dnsmasq there).
 *
 * <p>It reads commands from standard input, one a line: "counters" pulls and prints the
 * failure counters (cells named as "ERR_TCP_UNKNOWN_FLOW[0] = 3", type and detail), "stop"
 * (or the end of input) stops both loops, measures how long each took to return, prints the
 * proxy's summary, the counters and the descriptors left open beside those open before the
 * loops started, and exits. Every report line on standard output starts with "host: "; the
 * library's log goes to standard error. The commands of the fault, load and leak tests:
 *
 * <ul>
 *   <li>"status": whether each loop still runs, and the proxy's connections;
 *   <li>"figures": pulls and prints the flow figures, one line a flow ({@link #printFigures});
 *   <li>"flush": sends FLUSH to the relay's control port, as a host may;
 *   <li>"mark NAME", "compare NAME": the open descriptors and the C heap in use now, and
 *       later beside what they were at the mark;
 *   <li>"heap-probe N SIZE": the same comparison around N blocks of SIZE bytes of C heap
 *       that native code allocates and keeps: what a leak of that size looks like;
 *   <li>"cycles N ADDR:PORT": stops both loops, starts and stops both N times (after a
 *       warm-up), reports descriptors and heap before and after, and starts them again; in
 *       each cycle one datagram to ADDR:PORT is echoed through both loops;
 *   <li>"udp-stop", "udp-start": stops the relay alone and waits for its end, starts it
 *       again and waits until its control socket is bound, the TUN loop running meanwhile;
 *   <li>"protect-throw N": the next N protections throw;
 *   <li>"proxy-abort PORT", "proxy-stop", "proxy-start": the proxy resets the connections of
 *       that application source port (as getOriginalPort tells it), goes away with every
 *       connection, comes back;
 *   <li>"capture-start FILE [BUDGET]", "capture-stop": starts a packet capture of the tunnel
 *       into FILE (made anew; BUDGET bytes at most, 256 MiB by default), stops it.
 * </ul>
 *
 * <p>{@code --capture FILE} (with {@code --capture-budget BYTES}) starts the capture before the
 * loops; the stop ends it after them. Either way the report says "capture: N bytes written to
 * FILE" when it ends.
 *
 * Each of these commands ends with a line "ack #K COMMAND", K counting from 1.
 *
 * <pre>
 * java -Djava.library.path=LIBDIRS -cp kpx.jar com.kestrin.kpx.ReferenceHost --tun tun0
 *     [--mark 0x6b7078] [--dns-port 5353] [--no-dns-redirect] [--occupy-fds 1100] [--ipv6]
 *     [--capture FILE [--capture-budget BYTES]]
 * </pre>
 */
public final class ReferenceHost {
  private static final HostLog LOG = HostLog.STDOUT;
  private static final String TUN_ADDRESS = "172.21.39.91";
  /** The TUN's IPv6 address (added with prefix length 128), where the IPv6 proxy listens. */
  private static final String TUN_ADDRESS6 = "fd6b:7078::1";
  private static final int PROXY_PORT = 1337;
  private static final int CONTROL_PORT = 1338;
  private static final long STOP_WAIT_MS = 5000;
  private static final int WARM_UP_CYCLES = 100;
  /** Local and remote address columns of /proc/net/udp for 172.21.39.91:1338. */
  private static final String CONTROL_ADDRESS_HEX = "5B2715AC:053A";
  private static final long DEFAULT_CAPTURE_BUDGET = 256L << 20;

  private String tunName;
  private int mark = 0x6b7078;
  private int dnsPort = 5353;
  private boolean dnsRedirect = true;
  private int occupyFds;
  /** The packet capture asked for on the command line, or null; its budget in bytes. */
  private String captureFile;
  private long captureBudget = DEFAULT_CAPTURE_BUDGET;
  /** The file of the capture that runs, or null; the host's descriptor of it. */
  private String capturing;
  private int captureFd = -1;

  private int tunFd = -1;
  private TcpProxy proxy;
  /** The IPv6 proxy on [fd6b:7078::1]:1337, with --ipv6 only. */
  private TcpProxy proxy6;
  private boolean ipv6;
  private LoopThread tunLoop;
  private LoopThread udpLoop;
  private int pulls;
  private int figurePulls;
  private int commands;
  /** The descriptors open before the loops started, which the stop report compares with. */
  private Set<String> baseline;
  /** The host's socket for control datagrams to the relay, open from start to exit. */
  private DatagramChannel control;
  /** The proxy's listening socket in the baseline, while the proxy is gone. */
  private String goneListener;
  private final Map<String, Snapshot> marks = new HashMap<>();

  /** What the process holds at one moment: its open descriptors and its C heap in use. */
  private record Snapshot(Set<String> fds, long heap) {}

  /** Descriptors opened and closed since a snapshot, and the heap then and now. */
  private record Difference(Snapshot before, Snapshot after, List<String> left,
      List<String> gone) {
    String describe() {
      return String.format("descriptors %d -> %d, left open %d, closed %d; heap (%s) %d -> %d"
              + " bytes, %+d",
          before.fds.size(), after.fds.size(), left.size(), gone.size(),
          HostNatives.heapCounter(), before.heap, after.heap, after.heap - before.heap);
    }
  }

  /**
   * A thread of its own for one loop entry point, which it runs each time it is asked to,
   * with the time the last run returned and what it threw. Cycles reuse the thread, so that
   * what they measure is the library's, not the JVM's making of threads.
   */
  private static final class LoopThread extends Thread {
    private final Runnable body;
    private final Semaphore go = new Semaphore(0);
    private final Object lock = new Object();
    private int started; // runs asked for, guarded by lock
    private int ended; // runs returned, guarded by lock
    volatile long endNanos;
    volatile Throwable thrown;

    LoopThread(String name, Runnable body) {
      super(name);
      this.body = body;
      setDaemon(true);
      start();
    }

    @Override
    public void run() {
      for (;;) {
        go.acquireUninterruptibly();
        try {
          body.run();
        } catch (Throwable t) {
          thrown = t;
        } finally {
          endNanos = System.nanoTime();
          synchronized (lock) {
            ended++;
            lock.notifyAll();
          }
        }
      }
    }

    void runOnce() {
      thrown = null;
      synchronized (lock) {
        started++;
      }
      go.release();
    }

    boolean running() {
      synchronized (lock) {
        return ended < started;
      }
    }

    /** Waits at most ms for the current run to return; answers whether it has. */
    boolean awaitEnd(long ms) throws InterruptedException {
      long end = System.nanoTime() + ms * 1_000_000L;
      synchronized (lock) {
        for (long left = ms; ended < started && left > 0;
            left = (end - System.nanoTime()) / 1_000_000L) {
          lock.wait(left);
        }
        return ended >= started;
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
        case "--ipv6" -> ipv6 = true;
        case "--mark" -> mark = Integer.decode(args[++i]);
        case "--dns-port" -> dnsPort = Integer.parseInt(args[++i]);
        case "--no-dns-redirect" -> dnsRedirect = false;
        case "--occupy-fds" -> occupyFds = Integer.parseInt(args[++i]);
        case "--capture" -> captureFile = args[++i];
        case "--capture-budget" -> captureBudget = Long.parseLong(args[++i]);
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
    // The proxies' outgoing sockets are protected, never bound to an uplink's address: the
    // uplink may change under the host (another network), and its routes then lead elsewhere.
    proxy = new TcpProxy(new InetSocketAddress(InetAddress.getByName(TUN_ADDRESS), PROXY_PORT),
        Protector::protectSocket, LOG);
    proxy.start();
    if (ipv6) {
      proxy6 = new TcpProxy(
          new InetSocketAddress(InetAddress.getByName(TUN_ADDRESS6), PROXY_PORT),
          Protector::protectSocket, LOG);
      proxy6.start();
    }
    ErrorStorage.pull(); // starts the report from zero and loads what the report needs
    warmUpSockets();
    control = DatagramChannel.open(); // before the baseline: it stays open to the end
    baseline = fdLines();

    if (captureFile != null) startCapture(captureFile, captureBudget);
    startLoops();
    LOG.line(String.format("ready: tun %s fd=%d, proxy %s:%d%s, mark 0x%x, dns %s",
        tunName, tunFd, TUN_ADDRESS, PROXY_PORT,
        proxy6 != null ? ", proxy6 [" + TUN_ADDRESS6 + "]:" + PROXY_PORT : "", mark,
        dnsRedirect ? "redirected to 127.0.0.1:" + dnsPort : "not redirected"));
    LOG.line("descriptors before start: " + baseline.size());

    BufferedReader in =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    String command;
    while ((command = in.readLine()) != null) {
      command = command.trim();
      if (command.equals("stop")) break;
      if (command.equals("counters")) {
        printCounters();
      } else if (!command.isEmpty()) {
        int n = ++commands;
        try {
          execute(command.split("\\s+"));
        } catch (Exception | AssertionError e) {
          LOG.line("command failed: " + command + ": " + e);
        }
        LOG.line("ack #" + n + " " + command);
      }
    }
    boolean stopped = stop();
    stopCapture();
    LOG.line(proxy.summary());
    if (proxy6 != null) LOG.line(proxy6.summary());
    LOG.line("protected sockets: " + Protector.protectedCount() + ", refused: "
        + Protector.refusedCount());
    printCounters();
    reportDescriptors(baseline);
    proxy.close();
    if (proxy6 != null) proxy6.close();
    HostNatives.closeFd(tunFd);
    LOG.line("done");
    System.exit(stopped ? 0 : 3);
  }

  /** Starts a run of each loop, on the loops' own threads (made the first time). */
  private void startLoops() {
    if (udpLoop == null) {
      udpLoop = new LoopThread("kpx-udp-relay",
          () -> NativeUdpHookHandler.startHandling(tunFd, dnsRedirect, dnsPort));
      tunLoop =
          new LoopThread("kpx-tun-loop", () -> NativeTunPacketHandler.startTunHandling(tunFd));
    }
    udpLoop.runOnce();
    tunLoop.runOnce();
  }

  private void execute(String[] words) throws Exception {
    switch (words[0]) {
      case "status" -> LOG.line(String.format(
          "status: tun loop %s, udp relay %s, proxy %d open, at most %d at once",
          state(tunLoop), state(udpLoop), proxy.activeConnections(), proxy.peakConnections()));
      case "flush" -> sendControl((byte) 0x01);
      case "figures" -> printFigures();
      case "mark" -> marks.put(words[1], snapshot());
      case "compare" -> {
        Snapshot before = marks.get(words[1]);
        if (before == null) throw new IllegalArgumentException("no mark " + words[1]);
        report("compare " + words[1], difference(before));
      }
      case "heap-probe" -> {
        Snapshot before = snapshot();
        long[] blocks =
            HostNatives.holdHeap(Integer.parseInt(words[1]), Integer.parseInt(words[2]));
        report("heap-probe " + blocks.length + " blocks of " + words[2] + " bytes held",
            difference(before));
        HostNatives.releaseHeap(blocks);
      }
      case "cycles" -> cycles(Integer.parseInt(words[1]), socketAddress(words[2]));
      case "udp-stop" -> {
        NativeUdpHookHandler.stopHandling();
        boolean ended = udpLoop.awaitEnd(STOP_WAIT_MS);
        LOG.line("udp relay " + (ended ? "stopped" : "did not stop") + ", tun loop "
            + state(tunLoop));
      }
      case "udp-start" -> {
        udpLoop.runOnce();
        LOG.line("udp relay " + (awaitLoopsUp() ? "running again" : "did not come up: "
            + state(udpLoop)));
      }
      case "protect-throw" -> Protector.throwNext(Integer.parseInt(words[1]));
      case "proxy-abort" ->
        LOG.line("proxy: reset " + proxy.abort(Integer.parseInt(words[1])) + " connections");
      case "proxy-stop" -> {
        if (goneListener == null) goneListener = proxyListenerLine();
        LOG.line("proxy: gone, " + proxy.stopServing() + " connections reset");
      }
      case "proxy-start" -> {
        proxy.start();
        // The new listening socket stands where the old one stood before the loops started.
        String now = proxyListenerLine();
        if (goneListener != null && now != null && baseline.remove(goneListener)) {
          baseline.add(now);
        }
        goneListener = null;
        LOG.line("proxy: listening again");
      }
      case "capture-start" ->
        startCapture(words[1], words.length > 2 ? Long.parseLong(words[2]) : DEFAULT_CAPTURE_BUDGET);
      case "capture-stop" -> stopCapture();
      default -> LOG.line("unknown command: " + String.join(" ", words));
    }
  }

  /**
   * Starts a packet capture into a new file, as an app would into a file of its own (on
   * Android, the descriptor of a ParcelFileDescriptor). The library writes into a duplicate of
   * the descriptor; the host closes its own after the stop.
   */
  private void startCapture(String file, long budget) throws IOException {
    int fd = HostNatives.openForWriting(file);
    try {
      NativePacketCapture.startCapture(fd, budget);
    } catch (IOException | RuntimeException e) {
      HostNatives.closeFd(fd);
      throw e;
    }
    capturing = file;
    captureFd = fd;
    LOG.line("capture: into " + file + ", at most " + budget + " bytes");
  }

  private void stopCapture() {
    if (capturing == null) return;
    long written = NativePacketCapture.stopCapture();
    HostNatives.closeFd(captureFd);
    LOG.line("capture: " + written + " bytes written to " + capturing);
    capturing = null;
    captureFd = -1;
  }

  private static String state(LoopThread loop) {
    if (loop.running()) return "running";
    return loop.thrown != null ? "ended with " + loop.thrown : "ended";
  }

  private static InetSocketAddress socketAddress(String text) throws IOException {
    int colon = text.lastIndexOf(':');
    return new InetSocketAddress(InetAddress.getByName(text.substring(0, colon)),
        Integer.parseInt(text.substring(colon + 1)));
  }

  /**
   * Sends one control datagram to the relay from the host's control channel. The relay takes
   * FLUSH only from a socket of its own process that is still open when it reads the datagram,
   * so the channel stays open for the host's whole life rather than one per command.
   */
  private void sendControl(byte command) throws IOException {
    control.send(ByteBuffer.wrap(new byte[] {command}),
        new InetSocketAddress(InetAddress.getByName(TUN_ADDRESS), CONTROL_PORT));
  }

  private static Snapshot snapshot() throws IOException {
    return new Snapshot(fdLines(), HostNatives.heapInUse());
  }

  /**
   * Compares the descriptors open now with a snapshot. A JVM thread may hold a file open for
   * a moment (class loading, /proc reads): a difference counts only when it is still there
   * after a few looks.
   */
  private static Difference difference(Snapshot before) throws IOException, InterruptedException {
    List<String> left = new ArrayList<>();
    List<String> gone = new ArrayList<>();
    Snapshot after = snapshot();
    for (int look = 0; look < 5; look++) {
      if (look > 0) {
        Thread.sleep(200);
        after = snapshot();
      }
      left.clear();
      gone.clear();
      for (String line : after.fds) if (!before.fds.contains(line)) left.add(line);
      for (String line : before.fds) if (!after.fds.contains(line)) gone.add(line);
      if (left.isEmpty() && gone.isEmpty()) break;
    }
    return new Difference(before, after, left, gone);
  }

  private static void report(String label, Difference d) {
    LOG.line(label + ": " + d.describe());
    for (String line : d.left) LOG.line(label + ": left open: " + line + describeSocket(line));
    for (String line : d.gone) LOG.line(label + ": closed: " + line);
  }

  /**
   * Stops the running loops, then starts and stops both loops {@code count} times on their
   * threads, measuring what the process holds after a warm-up and after the last cycle,
   * and starts them once more for the rest of the run.
   */
  private void cycles(int count, InetSocketAddress wakeTarget) throws Exception {
    try (DatagramChannel waker = DatagramChannel.open()) {
      waker.bind(new InetSocketAddress(InetAddress.getByName(TUN_ADDRESS), 0));
      waker.configureBlocking(false);
      boolean ok = endLoops(tunLoop, udpLoop, waker);
      for (int i = 0; i < WARM_UP_CYCLES && ok; i++) ok = cycle(waker, wakeTarget);
      System.gc();
      Snapshot before = snapshot();
      long start = System.nanoTime();
      int done = 0;
      while (done < count && ok) {
        ok = cycle(waker, wakeTarget);
        if (ok) done++;
      }
      double seconds = (System.nanoTime() - start) / 1e9;
      System.gc();
      Difference d = difference(before);
      report(String.format("cycles: %d of %d in %.1f s after %d warm-up", done, count, seconds,
          WARM_UP_CYCLES), d);
    }
    startLoops();
    awaitLoopsUp();
  }

  /**
   * One start and stop of both loops with one datagram echoed through them in between (a
   * new flow, with its protection); false when a loop did not come up, the echo did not
   * come back, or a loop did not stop or ended with a throw.
   */
  private boolean cycle(DatagramChannel waker, InetSocketAddress wakeTarget) throws Exception {
    startLoops();
    boolean up = awaitLoopsUp();
    boolean echoed = up && echo(waker, wakeTarget);
    if (!up || !echoed) {
      LOG.line("cycles: " + (up ? "no echo through the loops" : "the loops did not come up")
          + ": tun " + state(tunLoop) + ", udp " + state(udpLoop));
    }
    return endLoops(tunLoop, udpLoop, waker) && echoed;
  }

  /** Sends one datagram through the tunnel and waits for its echo, at most a second. */
  private static boolean echo(DatagramChannel channel, InetSocketAddress target)
      throws IOException, InterruptedException {
    ByteBuffer sink = ByteBuffer.allocate(2048);
    while (channel.receive(sink.clear()) != null) {
      // Late echoes of earlier cycles.
    }
    byte[] probe = ("cycle " + System.nanoTime()).getBytes(StandardCharsets.US_ASCII);
    channel.send(ByteBuffer.wrap(probe), target);
    long end = System.nanoTime() + 1_000_000_000L;
    while (System.nanoTime() < end) {
      if (channel.receive(sink.clear()) != null) {
        sink.flip();
        if (sink.equals(ByteBuffer.wrap(probe))) return true;
      } else {
        Thread.sleep(0, 100_000);
      }
    }
    return false;
  }

  /**
   * Waits until the relay's control socket is bound, at most two seconds: from then on the
   * relay takes the TUN loop's packets and a stop request ends its run. The TUN loop needs
   * no wait: what the tunnel carries waits in the TUN device until the loop reads it, and
   * a stop that comes before the run is forgotten, so stops are repeated until it returns.
   */
  private boolean awaitLoopsUp() throws IOException, InterruptedException {
    long end = System.nanoTime() + 2_000_000_000L;
    while (System.nanoTime() < end) {
      boolean bound = false;
      for (String row : Files.readAllLines(Path.of("/proc/self/net/udp"))) {
        String[] f = row.trim().split("\\s+");
        if (f.length < 3) continue;
        bound |= f[1].equals(CONTROL_ADDRESS_HEX);
      }
      if (bound) return true;
      if (!tunLoop.running() || !udpLoop.running()) return false;
      Thread.sleep(1);
    }
    return false;
  }

  /**
   * Stops both loops: the relay first, then the TUN loop; each stop wakes its loop at once.
   * Both stops are repeated until the loop has returned, since a stop that comes before its
   * run has begun is forgotten. Answers whether both returned, without an exception, in
   * time.
   */
  private static boolean endLoops(LoopThread tun, LoopThread udp, DatagramChannel waker)
      throws IOException, InterruptedException {
    ByteBuffer sink = ByteBuffer.allocate(2048);
    long end = System.nanoTime() + STOP_WAIT_MS * 1_000_000L;
    while (udp.running() && System.nanoTime() < end) {
      NativeUdpHookHandler.stopHandling();
      udp.awaitEnd(20);
    }
    while (tun.running() && System.nanoTime() < end) {
      NativeTunPacketHandler.stopTunHandling();
      tun.awaitEnd(20);
    }
    while (waker.receive(sink.clear()) != null) {
      // Late echoes: read so that they never fill the socket's queue.
    }
    boolean ok = true;
    for (LoopThread loop : new LoopThread[] {tun, udp}) {
      if (loop.running() || loop.thrown != null) {
        LOG.line("cycles: " + loop.getName() + " " + state(loop));
        ok = false;
      }
    }
    return ok;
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
    if (!loop.awaitEnd(STOP_WAIT_MS)) {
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
   * Pulls the flow figures and prints one line per flow, "figure #K tcp 172.21.39.91:40000 ->
   * 198.51.100.7:80 out 4/260 in 3/1320 fin #12" (packets/bytes from and to the application,
   * how it ended, its serial), tagged with the number of the pull, then "figures #K: N flows".
   */
  private void printFigures() {
    int pull = ++figurePulls;
    List<FlowFigures> flows = FlowFigures.pull();
    for (FlowFigures f : flows) LOG.line("figure #" + pull + " " + f);
    LOG.line("figures #" + pull + ": " + flows.size() + " flows");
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

  /**
   * The descriptor line ("fd -> socket:[inode]") of the (IPv4) proxy's listening socket, or
   * null. With IPv6 up, the JVM's sockets are IPv6 ones and the listener, on the IPv4-mapped
   * address, is a row of tcp6; either way its address ends in 172.21.39.91.
   */
  private static String proxyListenerLine() throws IOException {
    String local = String.format("5B2715AC:%04X", PROXY_PORT);
    String inode = null;
    for (String table : new String[] {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
      for (String row : Files.readAllLines(Path.of(table))) {
        String[] f = row.trim().split("\\s+");
        if (f.length > 9 && f[1].endsWith(local) && f[3].equals("0A")) inode = f[9];
      }
    }
    if (inode == null) return null;
    for (String line : fdLines()) {
      if (line.endsWith(" -> socket:[" + inode + "]")) return line;
    }
    return null;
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
    if (proxy6 != null && !proxy6.awaitIdle(STOP_WAIT_MS)) {
      LOG.line("proxy6 still has " + proxy6.activeConnections() + " connections open");
    }
    Difference d = difference(new Snapshot(before, 0));
    LOG.line("descriptors before start: " + before.size() + ", after stop: " + d.after.fds.size()
        + ", left open: " + d.left.size() + ", closed: " + d.gone.size());
    for (String line : d.left) LOG.line("descriptor left open: " + line + describeSocket(line));
    for (String line : d.gone) LOG.line("descriptor closed: " + line);
  }
}
