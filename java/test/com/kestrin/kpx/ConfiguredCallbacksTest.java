package com.kestrin.kpx;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kestrin.kpx.Probe.Line;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * Both callbacks configured, each in its own class; the subclasses configure them in either
 * order. Configuration happens once per process, so each subclass runs in a VM of its own.
 */
abstract class ConfiguredCallbacksTest {
  private static Throwable protectOutcome;
  private static Throwable loggerOutcome;
  private static List<Line> configurationLines;

  static void configure(boolean protectionFirst) {
    Probe.load();
    Probe.captureBegin();
    Executable protect =
        () -> NorvaneInitializer.nativeConfigureSocketProtectionMethod(ProtectHost.class, "guard");
    Executable logger =
        () -> NorvaneInitializer.nativeConfigurePacketLogger(LoggerHost.class, "record");
    if (protectionFirst) {
      protectOutcome = attempt(protect);
      loggerOutcome = attempt(logger);
    } else {
      loggerOutcome = attempt(logger);
      protectOutcome = attempt(protect);
    }
    configurationLines = Probe.captured(Probe.TAG);
  }

  static Throwable attempt(Executable e) {
    try {
      e.execute();
      return null;
    } catch (Throwable t) {
      return t;
    }
  }

  @Test
  void bothConfigureSilently() {
    assertNull(protectOutcome);
    assertNull(loggerOutcome);
    assertEquals(List.of(), configurationLines);
  }

  private static void assertAlreadyConfigured(Executable second, String expectedLine) {
    Probe.captureBegin();
    IllegalStateException e = assertThrows(IllegalStateException.class, second);
    assertEquals(IllegalStateException.class, e.getClass());
    assertEquals("Static method already configured", e.getMessage());
    assertEquals(
        List.of(Line.error(expectedLine), Line.error("Throwing Native Exception!")),
        Probe.captured(Probe.TAG));
  }

  @Test
  void secondProtectionConfigurationIsRefusedAndTheFirstStays() {
    assertAlreadyConfigured(
        () -> NorvaneInitializer.nativeConfigureSocketProtectionMethod(RefusedHost.class, "other"),
        "Oops: method 'other((I)Z)' has already been configured");
    assertAlreadyConfigured(
        () -> NorvaneInitializer.nativeConfigureSocketProtectionMethod(ProtectHost.class, "guard"),
        "Oops: method 'guard((I)Z)' has already been configured");
    assertAlreadyConfigured(
        () -> NorvaneInitializer.nativeConfigureSocketProtectionMethod(null, null),
        "Oops: method '(null)((I)Z)' has already been configured");
    int before = ProtectHost.CALLS.size();
    assertTrue(Probe.protectWithEnv(40));
    assertEquals(before + 1, ProtectHost.CALLS.size());
  }

  @Test
  void secondLoggerConfigurationIsRefusedAndTheFirstStays() {
    assertAlreadyConfigured(
        () -> NorvaneInitializer.nativeConfigurePacketLogger(RefusedHost.class, "other"),
        "Oops: method 'other(([BZ)V)' has already been configured");
    assertAlreadyConfigured(
        () -> NorvaneInitializer.nativeConfigurePacketLogger(LoggerHost.class, "record"),
        "Oops: method 'record(([BZ)V)' has already been configured");
    byte[] packet = {1, 2, 3};
    Probe.logPacketWithEnv(packet);
    assertArrayEquals(packet, LoggerHost.CALLS.last().packet());
  }

  @Test
  void protectAnswersExactlyWhatJavaAnswered() {
    Thread me = Thread.currentThread();
    for (int fd : new int[] {0, 1, 2, 3, 1022, 1023, 65536, 65537}) {
      boolean expected = ProtectHost.answerFor(fd);
      assertEquals(expected, Probe.protectWithEnv(fd), "with env, fd " + fd);
      assertEquals(new ProtectHost.Call(fd, me), ProtectHost.CALLS.last());
      assertEquals(expected, Probe.protectWithoutEnv(fd), "without env, fd " + fd);
      assertEquals(new ProtectHost.Call(fd, me), ProtectHost.CALLS.last());
      int[] r = Probe.protectOnNativeThread(fd);
      assertArrayEquals(
          new int[] {expected ? 1 : 0, Probe.JNI_EDETACHED, Probe.JNI_EDETACHED}, r, "fd " + fd);
      assertEquals(fd, ProtectHost.CALLS.last().fd());
      assertNotSame(me, ProtectHost.CALLS.last().thread());
    }
  }

  @Test
  void protectionMethodThatThrowsIsARefusal() {
    Probe.captureBegin();
    int fd = ProtectHost.THROWING_FD;
    // The exception is cleared: the native calls return normally, answering false.
    assertFalse(Probe.protectWithEnv(fd));
    assertFalse(Probe.protectWithoutEnv(fd));
    assertArrayEquals(
        new int[] {0, Probe.JNI_EDETACHED, Probe.JNI_EDETACHED}, Probe.protectOnNativeThread(fd));
    assertEquals(fd, ProtectHost.CALLS.last().fd());
    assertTrue(Probe.protectWithEnv(4));
    assertEquals(List.of(), Probe.captured(Probe.TAG));
  }

  @Test
  void loggerGetsACopyOfEveryPacketAndFalse() {
    Thread me = Thread.currentThread();
    Random random = new Random(7);
    for (int length : new int[] {0, 1, 20, 60, 1500, 2000}) {
      byte[] packet = new byte[length];
      random.nextBytes(packet);
      Probe.logPacketWithEnv(packet);
      LoggerHost.Call call = LoggerHost.CALLS.last();
      assertArrayEquals(packet, call.packet(), "with env, length " + length);
      assertFalse(call.flag());
      assertSame(me, call.thread());

      Probe.logPacketWithoutEnv(packet);
      assertArrayEquals(packet, LoggerHost.CALLS.last().packet(), "without env");
      assertSame(me, LoggerHost.CALLS.last().thread());

      int before = LoggerHost.CALLS.size();
      assertArrayEquals(
          new int[] {Probe.JNI_EDETACHED, Probe.JNI_EDETACHED},
          Probe.logPacketOnNativeThread(packet));
      assertEquals(before + 1, LoggerHost.CALLS.size());
      call = LoggerHost.CALLS.last();
      assertArrayEquals(packet, call.packet(), "native thread");
      assertFalse(call.flag());
      assertNotSame(me, call.thread());
    }
  }

  @Test
  void loggerCallsWithinOneLongNativeCallFreeTheirArrays() {
    int before = LoggerHost.CALLS.size();
    Probe.logPacketRepeatedly(new byte[] {0x45, 0, 0, 40}, 500);
    assertEquals(before + 500, LoggerHost.CALLS.size());
  }

  @Test
  void exceptionOfTheLoggerStaysPendingForTheCaller() {
    byte[] packet = new byte[LoggerHost.THROWING_LENGTH];
    IllegalStateException e =
        assertThrows(IllegalStateException.class, () -> Probe.logPacketWithEnv(packet));
    assertEquals("logger threw", e.getMessage());
    e = assertThrows(IllegalStateException.class, () -> Probe.logPacketWithoutEnv(packet));
    assertEquals("logger threw", e.getMessage());
  }
}
