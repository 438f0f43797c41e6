package com.kestrin.kpx;

/**
 * Registers the host's two callbacks with the library. Each can be registered once per
 * process, before the loops that use it start, from any Java thread.
 */
public final class NorvaneInitializer {
  private NorvaneInitializer() {}

  /**
   * Registers {@code static boolean <methodName>(int fd)} of {@code cls} as the
   * socket-protection method. The UDP relay calls it on its own thread, once for each new
   * flow's socket, before anything is sent through it; it answers true when the socket now
   * bypasses the VPN. A method that throws counts as a refusal, and its exception is dropped.
   *
   * @throws IllegalStateException "Static method already configured" on any call after the
   *     first, whatever the first one's outcome; the first configuration stays
   * @throws IllegalArgumentException "Can't find static method" when {@code cls} declares no
   *     static method of that name with exactly the signature (I)Z; the callback is then
   *     refused for good. Also for a null class or name, which leaves it unconfigured.
   */
  public static native void nativeConfigureSocketProtectionMethod(Class<?> cls, String methodName);

  /**
   * Registers {@code static void <methodName>(byte[] packet, boolean flag)} of {@code cls} as
   * the packet logger. Native code in the process hands it packet copies, on any thread; the
   * flag is always false.
   *
   * @throws IllegalStateException "Static method already configured" on any call after the
   *     first, whatever the first one's outcome; the first configuration stays
   * @throws IllegalArgumentException "Can't find static method" when {@code cls} declares no
   *     static method of that name with exactly the signature ([BZ)V; the logger is then
   *     refused for good. Also for a null class or name, which leaves it unconfigured.
   */
  public static native void nativeConfigurePacketLogger(Class<?> cls, String methodName);
}
