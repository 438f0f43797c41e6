package com.kestrin.kpx;

import java.io.IOException;
import java.net.InetAddress;
import java.net.NetworkInterface;
import java.net.SocketException;
import java.util.List;

/**
 * Loads libkpx.so the way a host does, registers both callbacks, provokes one harmless
 * failure and prints the failure counters as named cells. Run with -Djava.library.path
 * pointing at the library.
 */
public final class Demo {
  private Demo() {}

  /** The socket-protection callback. Without a VPN every socket already bypasses it. */
  static boolean protect(int fd) {
    System.out.println("protect fd=" + fd);
    return true;
  }

  /** The packet-logging callback. */
  static void logPacket(byte[] packet, boolean flag) {
    System.out.println("packet of " + packet.length + " bytes");
  }

  /**
   * Without the tunnel, its address is not held by this machine, so the UDP relay cannot bind
   * its control socket: it counts ERR_UDP_CTRL_BIND and returns at once with a
   * SocketException. Nothing is sent anywhere. Skipped where the address is held, since the
   * relay would then start and run.
   */
  private static void provokeOneFailure() throws IOException {
    InetAddress tunnel = InetAddress.getByAddress(new byte[] {(byte) 172, 21, 39, 91});
    if (NetworkInterface.getByInetAddress(tunnel) != null) {
      System.out.println("the tunnel address is held here; no failure provoked");
      return;
    }
    try {
      NativeUdpHookHandler.startHandling(-1, false, 0);
      System.out.println("the UDP relay returned without an exception");
    } catch (Exception e) {
      // The native declares no checked exception, yet raises SocketException.
      if (!(e instanceof SocketException)) throw e;
      System.out.println("UDP relay without the tunnel address: " + e.getMessage());
    }
  }

  public static void main(String[] args) throws IOException {
    System.loadLibrary("kpx");
    System.out.println("libkpx.so loaded");
    NorvaneInitializer.nativeConfigureSocketProtectionMethod(Demo.class, "protect");
    NorvaneInitializer.nativeConfigurePacketLogger(Demo.class, "logPacket");
    System.out.println("socket protection and packet logger configured");
    provokeOneFailure();
    List<String> cells = ErrorStorage.namedCells(ErrorStorage.pull());
    System.out.println(
        "failure counters: " + (cells.isEmpty() ? "none counted" : cells.size() + " cells"));
    for (String cell : cells) System.out.println("  " + cell);
  }
}
