package com.kestrin.kpx;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.kestrin.kpx.Probe.Line;
import java.net.SocketException;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The library loaded into a real VM with no callback configured: JNI_OnLoad, environments
 * on Java and native threads, exceptions, and both callbacks before any configuration.
 */
class BridgeTest {
  @BeforeAll
  static void load() {
    Probe.load();
  }

  @Test
  void loadWritesExactlyOneLine() {
    assertEquals(List.of(Line.debug("JNI_OnLoad called")), Probe.loadLines());
  }

  @Test
  void javaThreadGetsItsOwnEnvironmentAndStaysAttached() {
    // getEnv(null) and getEnv(&flag) both give this thread's environment; the flag is false.
    assertArrayEquals(new int[] {1, 1, 0}, Probe.envOnJavaThread());
  }

  @Test
  void nativeThreadIsAttachedForTheOperationAndDetachedAfter() {
    int[] r = Probe.envOnNativeThread();
    assertEquals(Probe.JNI_EDETACHED, r[0], "detached before");
    assertEquals(1, r[1], "an environment");
    assertEquals(1, r[2], "the attach flag");
    assertEquals(Probe.JNI_OK, r[3], "attached meanwhile");
    assertEquals(1, r[4], "the environment works");
    assertEquals(Probe.JNI_EDETACHED, r[5], "detached after releaseEnv");
  }

  @Test
  void exceptionRaisedWithAnEnvironmentIsPendingWithClassAndMessage() {
    Probe.captureBegin();
    IllegalStateException e =
        assertThrows(
            IllegalStateException.class,
            () -> Probe.throwWithEnv(IllegalStateException.class, "first"));
    assertEquals("first", e.getMessage());
    assertEquals(List.of(Line.error("Throwing Native Exception!")), Probe.captured(Probe.TAG));
  }

  @Test
  void exceptionRaisedWithoutAnEnvironmentOnAJavaThread() {
    ArithmeticException e =
        assertThrows(
            ArithmeticException.class,
            () -> Probe.throwWithoutEnv(ArithmeticException.class, "second"));
    assertEquals("second", e.getMessage());
    // This thread was attached before and is still attached: the next native call works.
    assertArrayEquals(new int[] {1, 1, 0}, Probe.envOnJavaThread());
  }

  @Test
  void loopExceptionsUseTheClassLookedUpAtLoad() {
    String[] messages = {
      "TUN read failed",
      "TUN select failed",
      "UDP read failed",
      "UDP select failed",
      "UDP control socket bind has failed",
      "UDP control socket creation has failed"
    };
    for (int i = 0; i < messages.length; i++) {
      final int which = i;
      SocketException e =
          assertThrows(SocketException.class, () -> Probe.throwLoopException(which));
      assertEquals(SocketException.class, e.getClass());
      assertEquals(messages[i], e.getMessage());
    }
  }

  @Test
  void exceptionOnANativeThreadAttachesAndDetachesIt() throws InterruptedException {
    // The thread ends with the exception pending; the VM hands it to the uncaught handler
    // when the thread is detached.
    List<Throwable> uncaught = new ArrayList<>();
    List<Thread> threads = new ArrayList<>();
    Thread.UncaughtExceptionHandler previous = Thread.getDefaultUncaughtExceptionHandler();
    Thread.setDefaultUncaughtExceptionHandler(
        (t, e) -> {
          synchronized (uncaught) {
            uncaught.add(e);
            threads.add(t);
          }
        });
    try {
      Probe.captureBegin();
      int[] r = Probe.throwOnNativeThread(SocketException.class, "from a native thread");
      assertArrayEquals(new int[] {Probe.JNI_EDETACHED, Probe.JNI_EDETACHED}, r);
      assertEquals(List.of(Line.error("Throwing Native Exception!")), Probe.captured(Probe.TAG));
    } finally {
      Thread.setDefaultUncaughtExceptionHandler(previous);
    }
    synchronized (uncaught) {
      assertEquals(1, uncaught.size());
      assertEquals(SocketException.class, uncaught.get(0).getClass());
      assertEquals("from a native thread", uncaught.get(0).getMessage());
      assertNotSame(Thread.currentThread(), threads.get(0));
    }
  }

  @Test
  void exceptionOnAnAttachedNativeThreadIsPendingThere() {
    assertEquals(
        "java.net.SocketException: UDP select failed",
        Probe.throwOnAttachedNativeThread(SocketException.class, "UDP select failed"));
  }

  @Test
  void protectBeforeConfigurationAnswersFalse() {
    Probe.captureBegin();
    assertFalse(Probe.protectWithEnv(3));
    assertFalse(Probe.protectWithoutEnv(3));
    int[] r = Probe.protectOnNativeThread(3);
    assertArrayEquals(new int[] {0, Probe.JNI_EDETACHED, Probe.JNI_EDETACHED}, r);
    assertEquals(List.of(), Probe.captured(Probe.TAG));
  }

  /** The only test of this VM that calls logPacket: the notice comes once per process. */
  @Test
  void logPacketBeforeConfigurationNoticesOnce() {
    Probe.captureBegin();
    byte[] packet = {0x45, 0, 0, 20};
    Probe.logPacketWithEnv(packet);
    Probe.logPacketWithoutEnv(packet);
    Probe.logPacketWithEnv(new byte[0]);
    int[] r = Probe.logPacketOnNativeThread(packet);
    assertArrayEquals(new int[] {Probe.JNI_EDETACHED, Probe.JNI_EDETACHED}, r);
    assertEquals(
        List.of(Line.info("logPacket - no packet logger configured")), Probe.captured(Probe.TAG));
  }
}
