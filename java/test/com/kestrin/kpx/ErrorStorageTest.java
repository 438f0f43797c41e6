package com.kestrin.kpx;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Pulling the failure counters from Java, as the host does. */
class ErrorStorageTest {
  private static final int N = 16384;

  @BeforeAll
  static void load() {
    Probe.load();
  }

  @BeforeEach
  void startFromZero() {
    ErrorStorage.pull();
  }

  /** An array with exactly one non-zero cell. */
  private static int[] only(int index, int value) {
    int[] expected = new int[N];
    expected[index] = value;
    return expected;
  }

  @Test
  void detailKeepsItsLowEightBits() {
    int[][] cases = {
      // type, detail, index
      {ErrorStorage.ERR_TUN_UDP_SEND, 300, 256 + 44},
      {ErrorStorage.ERR_TUN_UDP_SEND, -1, 256 + 255},
      {ErrorStorage.ERR_INVALID_PACKET, 0, 12544},
      {ErrorStorage.ERR_UDP_TUN_SHORT_WRITE, 1500, 22 * 256 + 220},
    };
    for (int[] c : cases) {
      assertEquals(0, Probe.incrementCounter(c[0], c[1]));
      assertArrayEquals(only(c[2], 1), ErrorStorage.pull(), "type " + c[0] + " detail " + c[1]);
    }
  }

  @Test
  void everyPullStartsTheBudgetAgain() {
    for (int i = 0; i < 12; i++) {
      assertEquals(i, Probe.incrementCounter(ErrorStorage.ERR_TUN_READ, 4));
    }
    assertArrayEquals(only(9 * 256 + 4, 12), ErrorStorage.pull());
    assertEquals(0, Probe.incrementCounter(ErrorStorage.ERR_TUN_READ, 4));
  }

  @Test
  void secondPullWithoutFailuresIsAllZeros() {
    Probe.incrementCounter(ErrorStorage.ERR_UDP_SENDTO, 101);
    ErrorStorage.pull();
    assertArrayEquals(new int[N], ErrorStorage.pull());
  }

  @Test
  void nullArrayChangesNothing() {
    Probe.incrementCounter(ErrorStorage.ERR_UDP_SELECT, 4);
    ErrorStorage.updateNativeCounters(null);
    assertArrayEquals(only(23 * 256 + 4, 1), ErrorStorage.pull());
  }

  @Test
  void shortArrayIsRefusedAndTheCountsStayForTheNextPull() {
    Probe.incrementCounter(ErrorStorage.ERR_TCP_UNKNOWN_FLOW, 0);
    Probe.incrementCounter(ErrorStorage.ERR_TCP_UNKNOWN_FLOW, 0);
    for (int length : new int[] {0, 100, N - 1}) {
      int[] shortArray = new int[length];
      Arrays.fill(shortArray, 0x5a5a5a5a);
      assertThrows(
          ArrayIndexOutOfBoundsException.class,
          () -> ErrorStorage.updateNativeCounters(shortArray));
      for (int v : shortArray) assertEquals(0x5a5a5a5a, v);
    }
    assertArrayEquals(only(5 * 256, 2), ErrorStorage.pull());
  }

  @Test
  void longerArrayKeepsItsTail() {
    Probe.incrementCounter(ErrorStorage.ERR_UDP_PROTECT, 1);
    int[] counters = new int[N + 3];
    Arrays.fill(counters, -7);
    ErrorStorage.updateNativeCounters(counters);
    int[] expected = only(13 * 256 + 1, 1);
    assertArrayEquals(expected, Arrays.copyOf(counters, N));
    assertArrayEquals(new int[] {-7, -7, -7}, Arrays.copyOfRange(counters, N, N + 3));
  }

  @Test
  void cellAboveTwoToThe31ReadsNegative() {
    int index = ErrorStorage.ERR_UDP_SELECT * 256 + 11;
    assertTrue(Probe.setCounter(index, Integer.MAX_VALUE), "the matrix is found");
    assertEquals(Integer.MAX_VALUE, Probe.incrementCounter(ErrorStorage.ERR_UDP_SELECT, 11));
    Probe.incrementCounter(ErrorStorage.ERR_UDP_SELECT, 11);
    int[] counters = ErrorStorage.pull();
    assertEquals(-2147483647, counters[index]); // 2^31 + 1
    assertEquals(2147483649L, ErrorStorage.count(counters, ErrorStorage.ERR_UDP_SELECT, 11));
    assertEquals(List.of("ERR_UDP_SELECT[11] = 2147483649"), ErrorStorage.namedCells(counters));
  }

  @Test
  void counterWrapsToZero() {
    int index = ErrorStorage.ERR_TUN_SELECT * 256 + 4;
    assertTrue(Probe.setCounter(index, -1));
    assertEquals(-1, Probe.incrementCounter(ErrorStorage.ERR_TUN_SELECT, 4));
    assertArrayEquals(new int[N], ErrorStorage.pull());
  }

  @Test
  void countsOfTwoNativeThreadsAllArriveWhileJavaPullsRepeatedly() {
    final int a = ErrorStorage.ERR_TUN_READ;
    final int b = ErrorStorage.ERR_UDP_SELECT;
    final int shared = ErrorStorage.ERR_UDP_SENDTO;
    long[] sums = new long[N];
    Probe.startCounting(a, b, shared);
    for (int pull = 0; pull < 200; pull++) add(sums, ErrorStorage.pull());
    long[] tally = Probe.stopCounting();
    add(sums, ErrorStorage.pull());
    for (int d = 0; d < 3; d++) {
      assertEquals(tally[d], sums[a * 256 + d], "thread A detail " + d);
      assertEquals(tally[4 + d], sums[b * 256 + d], "thread B detail " + d);
    }
    assertEquals(tally[3] + tally[7], sums[shared * 256 + 7], "the cell both threads count");
    long total = Arrays.stream(sums).sum();
    assertEquals(Arrays.stream(tally).sum(), total, "nothing counted elsewhere");
    assertTrue(tally[3] > 0 && tally[7] > 0);
  }

  private static void add(long[] sums, int[] counters) {
    for (int i = 0; i < N; i++) sums[i] += Integer.toUnsignedLong(counters[i]);
  }

  @Test
  void javaConstantsMatchTheLibrarysTypes() {
    String[] names = {
      "ERR_TUN_UDP_SEND", "ERR_LOCAL_UDP_SOCKET", "ERR_LOCAL_UDP_CONNECT", "ERR_TCP_UNKNOWN_FLOW",
      "ERR_TUN_TCP_WRITE", "ERR_TUN_TCP_SHORT_WRITE", "ERR_TUN_SELECT", "ERR_TUN_READ",
      "ERR_UDP_SOCKET", "ERR_UDP_CTRL_BIND", "ERR_UDP_FLOW_ALLOC", "ERR_UDP_PROTECT",
      "ERR_UDP_REMOTE_RECV", "ERR_UDP_BUILD_REPLY", "ERR_UDP_CTRL_RECV", "ERR_UDP_CTRL_UNKNOWN",
      "ERR_UDP_SOCKET_INVALID", "ERR_UDP_INVALID_LENGTH", "ERR_UDP_SENDTO", "ERR_UDP_TUN_WRITE",
      "ERR_UDP_TUN_SHORT_WRITE", "ERR_UDP_SELECT", "ERR_UDP_CTRL_FOREIGN_SENDER",
      "ERR_UDP_FOREIGN_ANSWER", "ERR_UDP_ANSWER_TRUNCATED", "ERR_UDP_CTRL_OVERFLOW",
      "ERR_UDP_FLOW_EVICTED", "ERR_UDP_SEND_DROPPED", "ERR_ICMP_SOCKET", "ERR_ICMP_SEND",
      "ERR_ICMP_FOREIGN_REPLY", "ERR_ICMP_REPLY_DROPPED", "ERR_ICMP_ERROR_QUEUE",
      "ERR_TCP_FOREIGN_ANSWER", "ERR_TCP_NO_PROXY_PORT", "ERR_IPV6_NOT_CARRIED",
      "ERR_FRAGMENT_DROPPED", "ERR_TUN_OWN_ADDRESS", "ERR_ICMP_ERROR_RELAYED",
      "ERR_ICMP_ERROR_LIMITED", "ERR_ICMP_ERROR_UNMAPPED", "ERR_INVALID_PACKET"
    };
    int[] codes = Probe.errorTypes();
    assertEquals(names.length, codes.length);
    for (int i = 0; i < codes.length; i++) assertEquals(names[i], ErrorStorage.typeName(codes[i]));
  }

  @Test
  void namedCellsListTheNonZeroCellsUnsigned() {
    int[] counters = new int[N];
    counters[5 * 256] = 3;
    counters[2 * 256 + 17] = 1;
    counters[24 * 256 + 1] = 4;
    counters[25 * 256 + 111] = 5;
    counters[26 * 256 + 255] = -1;
    counters[49 * 256] = 2;
    assertEquals(
        List.of(
            "TYPE_2[17] = 1",
            "ERR_TCP_UNKNOWN_FLOW[0] = 3",
            "ERR_UDP_CTRL_FOREIGN_SENDER[1] = 4",
            "ERR_UDP_FOREIGN_ANSWER[111] = 5",
            "ERR_UDP_ANSWER_TRUNCATED[255] = 4294967295",
            "ERR_INVALID_PACKET[0] = 2"),
        ErrorStorage.namedCells(counters));
  }
}
