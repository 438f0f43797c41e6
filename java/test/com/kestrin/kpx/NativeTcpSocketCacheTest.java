package com.kestrin.kpx;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kestrin.kpx.Probe.Line;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The redirect table as the proxy asks it from a real VM: both natives bound, their answers
 * for every kind of key, and no exception from any thread.
 */
class NativeTcpSocketCacheTest {
  private static final String TAG = "[NDK] TcpSocketCache";
  private static final int SERVER = 0xC6336407; // 198.51.100.7

  @BeforeAll
  static void load() {
    Probe.load();
  }

  @Test
  void keysOutsideThePortRangeAreIllegalForBoth() {
    for (int key : new int[] {65536, -1, Integer.MIN_VALUE, Integer.MAX_VALUE}) {
      Probe.captureBegin();
      assertEquals(0L, NativeTcpSocketCache.getCacheEntry(key));
      assertEquals(0, NativeTcpSocketCache.getOriginalPort(key));
      Line illegal = new Line(6, TAG, "ILLEGAL TcpCacheEntry key=" + key + "!!!");
      assertEquals(List.of(illegal, illegal), Probe.captured(TAG), "key " + key);
    }
  }

  @Test
  void aPortThatNoConnectionUsedHasNoOriginalPort() {
    Probe.captureBegin();
    assertEquals(0, NativeTcpSocketCache.getOriginalPort(39999));
    assertEquals(List.of(), Probe.captured(TAG), "an unknown port is no error");
  }

  @Test
  void anEntryStoredUnderAnApplicationsPortIsItsOwn() {
    Probe.setCacheEntry(40000, SERVER, 443);
    assertEquals(0xC6336407000001BBL, NativeTcpSocketCache.getCacheEntry(40000));
    assertEquals(40000, NativeTcpSocketCache.getOriginalPort(40000));
    // Written past the library's functions, with no original port beside it.
    Probe.writeCacheEntry(40001, SERVER, 80);
    assertEquals(0xC633640700000050L, NativeTcpSocketCache.getCacheEntry(40001));
    assertEquals(40001, NativeTcpSocketCache.getOriginalPort(40001));
    Probe.setCacheEntry(65535, SERVER, 1);
    assertEquals(65535, NativeTcpSocketCache.getOriginalPort(65535));
  }

  @Test
  void anyThreadMayAskWhileEntriesAreStored() throws InterruptedException {
    AtomicInteger wrong = new AtomicInteger();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 4; t++) {
      int first = 41000 + t * 100;
      threads.add(new Thread(() -> {
        for (int round = 0; round < 200; round++) {
          for (int port = first; port < first + 100; port++) {
            Probe.setCacheEntry(port, SERVER, port);
            if (NativeTcpSocketCache.getOriginalPort(port) != port) wrong.incrementAndGet();
            if ((NativeTcpSocketCache.getCacheEntry(port) & 0xFFFF) != port) wrong.incrementAndGet();
          }
        }
      }));
    }
    for (Thread t : threads) t.start();
    for (Thread t : threads) t.join();
    assertEquals(0, wrong.get());
    assertTrue(threads.stream().noneMatch(Thread::isAlive));
  }
}
