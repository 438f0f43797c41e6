package com.kestrin.kpx;

/** A socket-protection host: protects even descriptors, refuses odd ones, throws for one. */
final class ProtectHost {
  static final int THROWING_FD = 666_001;

  record Call(int fd, Thread thread) {}

  static final Calls<Call> CALLS = new Calls<>();

  private ProtectHost() {}

  static boolean answerFor(int fd) {
    return fd % 2 == 0;
  }

  static boolean guard(int fd) {
    CALLS.add(new Call(fd, Thread.currentThread()));
    if (fd == THROWING_FD) throw new SecurityException("protection threw");
    return answerFor(fd);
  }
}
