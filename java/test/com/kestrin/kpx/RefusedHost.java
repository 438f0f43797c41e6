package com.kestrin.kpx;

/** Methods that the library must not accept as callbacks; any call of them is recorded. */
final class RefusedHost {
  static final Calls<String> CALLS = new Calls<>();

  private RefusedHost() {}

  /** A static method with the protection method's name but another signature. */
  static boolean wrongGuard(long fd) {
    CALLS.add("wrongGuard");
    return true;
  }

  /** A static method with the logger's name but another signature. */
  static void wrongLogger(byte[] packet) {
    CALLS.add("wrongLogger");
  }

  /** The protection method's signature, but an instance method. */
  boolean instanceGuard(int fd) {
    CALLS.add("instanceGuard");
    return true;
  }

  /** The logger's signature, but an instance method. */
  void instanceLogger(byte[] packet, boolean flag) {
    CALLS.add("instanceLogger");
  }
}
