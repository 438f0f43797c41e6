package com.kestrin.kpx;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kestrin.kpx.Probe.Line;
import java.io.IOException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * NativeUdpHookHandler.configureRelay in a real VM: bound to the library, its values bounded
 * and reported, and the relay's other natives as they were.
 */
class RelayConfigTest {
  private static final String TAG = "[NDK] UdpHookHandler";

  @BeforeAll
  static void load() {
    Probe.load();
  }

  /** The soft descriptor limit of this process, from /proc/self/limits. */
  private static long softDescriptorLimit() throws IOException {
    for (String line : Files.readAllLines(Path.of("/proc/self/limits"))) {
      if (line.startsWith("Max open files")) {
        String soft = line.substring("Max open files".length()).trim().split("\\s+")[0];
        return soft.equals("unlimited") ? Long.MAX_VALUE : Long.parseLong(soft);
      }
    }
    throw new IOException("no descriptor limit in /proc/self/limits");
  }

  private static String configured(int maxFlows, int idleTimeoutSeconds) {
    Probe.captureBegin();
    NativeUdpHookHandler.configureRelay(maxFlows, idleTimeoutSeconds);
    List<Line> lines = Probe.captured(TAG);
    assertEquals(1, lines.size(), lines.toString());
    assertEquals(3, lines.get(0).priority());
    return lines.get(0).text();
  }

  @Test
  void valuesAreBoundedAndTheCapKeepsToAQuarterOfTheDescriptorLimit() throws IOException {
    long share = Math.max(1, Math.min(65536, softDescriptorLimit() / 4));
    record Case(int maxFlows, int idle, int asked, int seconds) {}
    List<Case> cases =
        List.of(
            new Case(500, 120, 500, 120),
            new Case(0, 0, 1024, 120),
            new Case(-3, 999999, 1024, 86400),
            new Case(70000, 5, 65536, 5),
            new Case(1, 1, 1, 1));
    for (Case c : cases) {
      long cap = Math.min(c.asked(), share);
      assertEquals(
          "Relay configured: at most "
              + cap
              + " flows ("
              + c.asked()
              + " asked), idle timeout "
              + c.seconds()
              + " s, DNS and echo "
              + Math.min(10, c.seconds())
              + " s",
          configured(c.maxFlows(), c.idle()),
          c.toString());
    }
    configured(0, 0);
  }

  @Test
  void theRelaysNativesKeepTheirSignatures() throws NoSuchMethodException {
    Class<NativeUdpHookHandler> c = NativeUdpHookHandler.class;
    Method[] methods = {
      c.getMethod("configureRelay", int.class, int.class),
      c.getMethod("startHandling", int.class, boolean.class, int.class),
      c.getMethod("stopHandling"),
    };
    for (Method m : methods) {
      int modifiers = m.getModifiers();
      assertTrue(Modifier.isStatic(modifiers) && Modifier.isNative(modifiers), m.toString());
      assertEquals(void.class, m.getReturnType(), m.toString());
    }
  }
}
