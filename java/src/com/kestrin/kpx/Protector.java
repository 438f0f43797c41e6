package com.kestrin.kpx;

import java.io.IOException;
import java.net.Socket;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The reference host's socket protection and packet logger, registered with
 * {@link NorvaneInitializer}. Protection marks the socket (SO_MARK); the device's policy
 * routing sends marked sockets out of the uplink instead of back into the tunnel, which is
 * what the platform's VpnService.protect does on a phone.
 */
public final class Protector {
  /** The JNI name and signature the library calls: static boolean protect(int), "(I)Z". */
  public static final String PROTECT_METHOD = "protect";
  /** static void logPacket(byte[], boolean), "([BZ)V". */
  public static final String LOG_METHOD = "logPacket";

  private static volatile int mark;
  private static volatile HostLog log = HostLog.STDOUT;
  private static final AtomicInteger protectedSockets = new AtomicInteger();
  private static final AtomicInteger refusedSockets = new AtomicInteger();
  private static final AtomicInteger loggedPackets = new AtomicInteger();
  private static final AtomicInteger throwing = new AtomicInteger();

  private Protector() {}

  /** Sets the mark that {@link #protect} gives; call before the relay starts. */
  public static void configure(int socketMark, HostLog hostLog) {
    mark = socketMark;
    log = hostLog;
  }

  /**
   * Makes the next {@code count} calls of {@link #protect} throw instead of answering, as a
   * faulty host might; the library must take each as a refusal.
   */
  public static void throwNext(int count) {
    throwing.set(count);
  }

  /**
   * Called by the UDP relay on its own thread, once for each new flow's socket, before
   * anything is sent through it.
   *
   * @return true when the socket now bypasses the tunnel
   * @throws IllegalStateException while {@link #throwNext} asks for it
   */
  public static boolean protect(int fd) {
    if (throwing.getAndUpdate(n -> Math.max(0, n - 1)) > 0) {
      log.line("protect: fd=" + fd + " throws, as the test asked");
      throw new IllegalStateException("protection of fd " + fd + " failed in the host");
    }
    int err = HostNatives.markSocket(fd, mark);
    if (err != 0) {
      refusedSockets.incrementAndGet();
      log.line("protect fd=" + fd + " failed: errno " + err);
      return false;
    }
    int n = protectedSockets.incrementAndGet();
    log.line("protect fd=" + fd + " mark=0x" + Integer.toHexString(mark) + " ok (" + n + ")");
    return true;
  }

  /**
   * Protects one of the proxy's outgoing sockets before it connects, as
   * {@code VpnService.protect(Socket)} does on a phone: the mark alone takes it out of the
   * tunnel, through whatever uplink the device's routes name when it connects, so it is never
   * bound to an uplink's address (which goes when the device changes networks). Not counted
   * in {@link #protectedCount}, which counts the library's calls; a failure is logged.
   *
   * @return true when the socket now bypasses the tunnel
   */
  public static boolean protectSocket(Socket socket) {
    int err;
    try {
      err = HostNatives.markSocket(HostNatives.channelFd(socket.getChannel()), mark);
    } catch (IOException e) {
      log.line("protect socket " + socket + " failed: " + e.getMessage());
      return false;
    }
    if (err != 0) log.line("protect socket " + socket + " failed: errno " + err);
    return err == 0;
  }

  /** Receives packet copies from native code that calls the library's packet logger. */
  public static void logPacket(byte[] packet, boolean outgoing) {
    int n = loggedPackets.incrementAndGet();
    if (n <= 20) {
      log.line("packet " + (outgoing ? "out" : "in") + " " + packet.length + " bytes");
    }
  }

  public static int protectedCount() {
    return protectedSockets.get();
  }

  public static int refusedCount() {
    return refusedSockets.get();
  }
}
