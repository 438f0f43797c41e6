package com.kestrin.kpx;

/** A packet-logging host: keeps a copy of each packet; throws for 13-byte packets. */
final class LoggerHost {
  static final int THROWING_LENGTH = 13;

  record Call(byte[] packet, boolean flag, Thread thread) {}

  static final Calls<Call> CALLS = new Calls<>();

  private LoggerHost() {}

  static void record(byte[] packet, boolean flag) {
    CALLS.add(new Call(packet.clone(), flag, Thread.currentThread()));
    if (packet.length == THROWING_LENGTH) throw new IllegalStateException("logger threw");
  }
}
