package com.kestrin.kpx;

import java.util.List;

/**
 * Loads libkpx.so the way a host does, registers both callbacks and prints the failure
 * counters as named cells. Run with -Djava.library.path pointing at the library.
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

  public static void main(String[] args) {
    System.loadLibrary("kpx");
    System.out.println("libkpx.so loaded");
    NorvaneInitializer.nativeConfigureSocketProtectionMethod(Demo.class, "protect");
    NorvaneInitializer.nativeConfigurePacketLogger(Demo.class, "logPacket");
    System.out.println("socket protection and packet logger configured");
    List<String> cells = ErrorStorage.namedCells(ErrorStorage.pull());
    System.out.println(
        "failure counters: " + (cells.isEmpty() ? "none counted" : cells.size() + " cells"));
    for (String cell : cells) System.out.println("  " + cell);
  }
}
