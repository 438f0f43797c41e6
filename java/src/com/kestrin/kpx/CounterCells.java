package com.kestrin.kpx;

import java.util.ArrayList;
import java.util.List;

/**
 * Pulls the library's failure counters ({@link ErrorStorage#updateNativeCounters}) and names
 * the cells that are not zero, as "ERR_TCP_UNKNOWN_FLOW[0] = 3": the row is the error type,
 * the index in brackets the detail (an errno, a byte count mod 256, or a command byte).
 * Every pull resets the library's counters, so each report holds what came since the last.
 */
public final class CounterCells {
  public static final int COUNTERS = 64 * 256;

  private static final String[] NAMES = new String[64];

  static {
    NAMES[1] = "ERR_TUN_UDP_SEND";
    NAMES[3] = "ERR_LOCAL_UDP_SOCKET";
    NAMES[4] = "ERR_LOCAL_UDP_CONNECT";
    NAMES[5] = "ERR_TCP_UNKNOWN_FLOW";
    NAMES[6] = "ERR_TUN_TCP_WRITE";
    NAMES[7] = "ERR_TUN_TCP_SHORT_WRITE";
    NAMES[8] = "ERR_TUN_SELECT";
    NAMES[9] = "ERR_TUN_READ";
    NAMES[10] = "ERR_UDP_SOCKET";
    NAMES[11] = "ERR_UDP_CTRL_BIND";
    NAMES[12] = "ERR_UDP_FLOW_ALLOC";
    NAMES[13] = "ERR_UDP_PROTECT";
    NAMES[14] = "ERR_UDP_REMOTE_RECV";
    NAMES[15] = "ERR_UDP_BUILD_REPLY";
    NAMES[16] = "ERR_UDP_CTRL_RECV";
    NAMES[17] = "ERR_UDP_CTRL_UNKNOWN";
    NAMES[18] = "ERR_UDP_SOCKET_INVALID";
    NAMES[19] = "ERR_UDP_INVALID_LENGTH";
    NAMES[20] = "ERR_UDP_SENDTO";
    NAMES[21] = "ERR_UDP_TUN_WRITE";
    NAMES[22] = "ERR_UDP_TUN_SHORT_WRITE";
    NAMES[23] = "ERR_UDP_SELECT";
    NAMES[24] = "ERR_UDP_CTRL_FOREIGN_SENDER";
    NAMES[25] = "ERR_UDP_FOREIGN_ANSWER";
    NAMES[26] = "ERR_UDP_ANSWER_TRUNCATED";
    NAMES[49] = "ERR_INVALID_PACKET";
  }

  /** One non-zero cell. The count is unsigned; Java reads it from a signed int. */
  public record Cell(int type, int detail, long count) {
    public String name() {
      String n = NAMES[type];
      return n != null ? n : "TYPE_" + type;
    }

    @Override
    public String toString() {
      return name() + "[" + detail + "] = " + count;
    }
  }

  private CounterCells() {}

  /** Pulls (and so resets) the counters and answers the non-zero cells, by type and detail. */
  public static List<Cell> pull() {
    int[] counters = new int[COUNTERS];
    ErrorStorage.updateNativeCounters(counters);
    List<Cell> cells = new ArrayList<>();
    for (int i = 0; i < COUNTERS; i++) {
      if (counters[i] != 0) {
        cells.add(new Cell(i >>> 8, i & 0xFF, Integer.toUnsignedLong(counters[i])));
      }
    }
    return cells;
  }
}
