package com.kestrin.kpx;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;

import com.kestrin.kpx.Probe.Line;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Both callbacks refused: their names exist in RefusedHost, but not as static methods with
 * the callbacks' signatures. Before that, null arguments are refused without configuring
 * anything. The subclasses choose the names and run in VMs of their own.
 */
abstract class RefusedCallbacksTest {
  private static String protectName;
  private static String loggerName;
  private static Throwable nullClass;
  private static Throwable nullName;
  private static List<Line> nullLines;
  private static Throwable protectRefusal;
  private static List<Line> protectRefusalLines;
  private static Throwable loggerRefusal;
  private static List<Line> loggerRefusalLines;
  private static Throwable protectAgain;
  private static Throwable loggerAgain;

  static void refuse(String protectMethod, String loggerMethod) {
    protectName = protectMethod;
    loggerName = loggerMethod;
    Probe.load();
    Probe.captureBegin();
    nullClass =
        ConfiguredCallbacksTest.attempt(
            () -> NorvaneInitializer.nativeConfigureSocketProtectionMethod(null, "guard"));
    nullName =
        ConfiguredCallbacksTest.attempt(
            () -> NorvaneInitializer.nativeConfigurePacketLogger(LoggerHost.class, null));
    nullLines = Probe.captured(Probe.TAG);
    Probe.captureBegin();
    protectRefusal =
        ConfiguredCallbacksTest.attempt(
            () ->
                NorvaneInitializer.nativeConfigureSocketProtectionMethod(
                    RefusedHost.class, protectName));
    protectRefusalLines = Probe.captured(Probe.TAG);
    Probe.captureBegin();
    loggerRefusal =
        ConfiguredCallbacksTest.attempt(
            () -> NorvaneInitializer.nativeConfigurePacketLogger(RefusedHost.class, loggerName));
    loggerRefusalLines = Probe.captured(Probe.TAG);
    protectAgain =
        ConfiguredCallbacksTest.attempt(
            () ->
                NorvaneInitializer.nativeConfigureSocketProtectionMethod(
                    ProtectHost.class, "guard"));
    loggerAgain =
        ConfiguredCallbacksTest.attempt(
            () -> NorvaneInitializer.nativeConfigurePacketLogger(LoggerHost.class, "record"));
  }

  private static void assertOnly(Class<? extends Throwable> expected, String message, Throwable t) {
    assertEquals(expected, t == null ? null : t.getClass(), String.valueOf(t));
    assertEquals(message, t.getMessage());
    assertNull(t.getCause());
    assertEquals(0, t.getSuppressed().length);
  }

  @Test
  void nullArgumentsAreRefusedAndLeaveTheCallbacksFree() {
    assertOnly(IllegalArgumentException.class, "Can't find static method", nullClass);
    assertOnly(IllegalArgumentException.class, "Can't find static method", nullName);
    assertEquals(
        List.of(
            Line.error(
                "configureFileDescriptorProtectMethod:"
                    + " Can't find static method 'guard((I)Z)' in class"),
            Line.error("Throwing Native Exception!"),
            Line.error("configurePacketLogger: Can't find static method '(null)(([BZ)V)' in class"),
            Line.error("Throwing Native Exception!")),
        nullLines);
    // Free: the next configurations were looked up (and refused), not called second ones.
    assertEquals(IllegalArgumentException.class, protectRefusal.getClass());
    assertEquals(IllegalArgumentException.class, loggerRefusal.getClass());
  }

  @Test
  void nameWithoutTheStaticSignatureIsRefusedWithIllegalArgumentOnly() {
    assertOnly(IllegalArgumentException.class, "Can't find static method", protectRefusal);
    assertEquals(
        List.of(
            Line.error(
                "configureFileDescriptorProtectMethod: Can't find static method '"
                    + protectName
                    + "((I)Z)' in class"),
            Line.error("Throwing Native Exception!")),
        protectRefusalLines);
    assertOnly(IllegalArgumentException.class, "Can't find static method", loggerRefusal);
    assertEquals(
        List.of(
            Line.error(
                "configurePacketLogger: Can't find static method '"
                    + loggerName
                    + "(([BZ)V)' in class"),
            Line.error("Throwing Native Exception!")),
        loggerRefusalLines);
  }

  @Test
  void afterARefusalEveryConfigurationIsIllegalState() {
    assertOnly(IllegalStateException.class, "Static method already configured", protectAgain);
    assertOnly(IllegalStateException.class, "Static method already configured", loggerAgain);
  }

  @Test
  void refusedProtectionAnswersFalseWithoutCallingJava() {
    assertFalse(Probe.protectWithEnv(2));
    assertFalse(Probe.protectWithoutEnv(2));
    assertEquals(0, Probe.protectOnNativeThread(2)[0]);
    assertEquals(0, RefusedHost.CALLS.size());
    assertEquals(0, ProtectHost.CALLS.size());
  }

  /** The only test of this VM that calls logPacket. */
  @Test
  void refusedLoggerBehavesAsNoLoggerAndNoticesOnce() {
    Probe.captureBegin();
    byte[] packet = {0x45, 0, 0, 28};
    Probe.logPacketWithEnv(packet);
    Probe.logPacketWithoutEnv(packet);
    Probe.logPacketOnNativeThread(packet);
    assertEquals(
        List.of(Line.info("logPacket - no packet logger configured")), Probe.captured(Probe.TAG));
    assertEquals(0, RefusedHost.CALLS.size());
    assertEquals(0, LoggerHost.CALLS.size());
  }
}
