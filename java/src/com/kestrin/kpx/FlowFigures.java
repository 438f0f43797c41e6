package com.kestrin.kpx;

import java.net.InetAddress;
import java.net.UnknownHostException;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;

/**
 * The traffic figures of one flow through the tunnel: a TCP connection of the redirect (IPv4
 * or IPv6, remapped or not), or a UDP or echo flow of the relay. {@link #pull()} gives those
 * of every live flow and of every flow ended since the previous pull, each ended flow once.
 *
 * <p>The native pull hands over {@link #RECORD_SIZE} bytes per flow, big-endian:
 *
 * <pre>
 * offset size
 *   0     1   protocol: 6 TCP, 17 UDP, 1 ICMP echo, 58 ICMPv6 echo
 *   1     1   IP version: 4 or 6
 *   2     1   how it ended: END_LIVE (0) while it lives, else one of the END_ values
 *   3     1   0
 *   4     2   the application's port (an echo flow's identifier), unsigned
 *   6     2   the destination's port (0 for an echo flow), unsigned
 *   8    16   the application's address: IPv4 in bytes 8 to 11, then zeros
 *  24    16   the destination's address as the application wrote it (a DNS query that the
 *             relay redirects to the host's DNS service keeps the address it was sent to)
 *  40     8   packets from the application
 *  48     8   bytes from the application
 *  56     8   packets to the application
 *  64     8   bytes to the application
 *  72     8   start, milliseconds of the monotonic clock (CLOCK_MONOTONIC, System.nanoTime's)
 *  80     8   last packet either way, likewise
 *  88     4   the flow's serial number, unique in the process: a live flow's ended record
 *             carries the serial that its live records had
 *  92     2   a TCP connection's proxy-side port, what its proxy socket's getPort() gives
 *             (0 for the relay's flows), unsigned
 *  94     2   0
 * </pre>
 *
 * <p>Bytes are whole IP packets as they crossed the TUN device, headers included. A live
 * record is the flow at one instant between two of its packets: its counters agree with each
 * other. Records of different flows are taken microseconds apart. A TCP connection ends at
 * the segment that closes it (its second FIN, or a reset: the segments after it are not
 * counted) or when its port is taken back after its timeout; a relay flow at its idle timeout,
 * its eviction, a failure of its socket or the end of the relay's run. Each loop holds 4096
 * ended flows between pulls; when more end, the oldest are lost and counted as {@link
 * ErrorStorage#ERR_FLOW_FIGURES_DROPPED} detail 0.
 */
public final class FlowFigures {
  /** The bytes of one record. */
  public static final int RECORD_SIZE = 96;

  public static final int END_LIVE = 0;
  /** TCP: a FIN each way. */
  public static final int END_FIN = 1;
  /** TCP: a reset either way. */
  public static final int END_RESET = 2;
  /** Idle for its timeout (TCP: unanswered, or a day quiet, and its port taken back). */
  public static final int END_IDLE = 3;
  /** UDP, echo: closed for a new flow, the relay's table full or no descriptor left. */
  public static final int END_EVICTED = 4;
  /** UDP, echo: the relay's run ended. */
  public static final int END_RUN_STOPPED = 5;
  /** UDP, echo: closed after its socket failed. */
  public static final int END_FAILED = 6;
  /** Ended another way. */
  public static final int END_CLOSED = 7;

  public final int protocol;
  public final int ipVersion;
  public final int end;
  public final InetAddress appAddress;
  public final int appPort;
  public final InetAddress destinationAddress;
  public final int destinationPort;
  public final long packetsFromApp;
  public final long bytesFromApp;
  public final long packetsToApp;
  public final long bytesToApp;
  public final long startMillis;
  public final long lastActivityMillis;
  /** Unsigned 32 bits, as a long. */
  public final long serial;
  public final int proxyPort;

  private FlowFigures(ByteBuffer b, int at) {
    protocol = b.get(at) & 0xFF;
    ipVersion = b.get(at + 1) & 0xFF;
    end = b.get(at + 2) & 0xFF;
    appPort = b.getShort(at + 4) & 0xFFFF;
    destinationPort = b.getShort(at + 6) & 0xFFFF;
    appAddress = address(b, at + 8, ipVersion);
    destinationAddress = address(b, at + 24, ipVersion);
    packetsFromApp = b.getLong(at + 40);
    bytesFromApp = b.getLong(at + 48);
    packetsToApp = b.getLong(at + 56);
    bytesToApp = b.getLong(at + 64);
    startMillis = b.getLong(at + 72);
    lastActivityMillis = b.getLong(at + 80);
    serial = b.getInt(at + 88) & 0xFFFFFFFFL;
    proxyPort = b.getShort(at + 92) & 0xFFFF;
  }

  private static InetAddress address(ByteBuffer b, int at, int version) {
    byte[] raw = new byte[version == 6 ? 16 : 4];
    for (int i = 0; i < raw.length; i++) raw[i] = b.get(at + i);
    try {
      return InetAddress.getByAddress(raw);
    } catch (UnknownHostException e) {
      throw new AssertionError(e); // 4 or 16 bytes are always an address
    }
  }

  /** Whether the flow still lives. */
  public boolean live() {
    return end == END_LIVE;
  }

  /**
   * The figures of every live flow and of every flow ended since the previous pull, the ended
   * ones first. Any thread may call this, one pull at a time being served.
   *
   * @throws OutOfMemoryError when the snapshot could not be had; the ended flows then stay
   *     for the next pull
   */
  public static List<FlowFigures> pull() {
    return parse(pullRecords());
  }

  /**
   * The records of {@link #RECORD_SIZE} bytes each in the layout above.
   *
   * @throws IllegalArgumentException when the length is not a whole number of records
   */
  public static List<FlowFigures> parse(byte[] records) {
    if (records.length % RECORD_SIZE != 0)
      throw new IllegalArgumentException(
          records.length + " bytes are not whole records of " + RECORD_SIZE);
    ByteBuffer b = ByteBuffer.wrap(records);
    List<FlowFigures> out = new ArrayList<>(records.length / RECORD_SIZE);
    for (int at = 0; at < records.length; at += RECORD_SIZE) out.add(new FlowFigures(b, at));
    return out;
  }

  /**
   * The native pull: the records of the ended flows, then those of the live flows. Any thread.
   */
  static native byte[] pullRecords();

  /**
   * Whether flows that start from now on get figures (on by default). A flow keeps what it
   * had at its start. Any thread; throws nothing.
   */
  public static native void setEnabled(boolean on);

  private static final String[] PROTOCOLS = new String[256];
  private static final String[] ENDS = {
    "live", "fin", "reset", "idle", "evicted", "run-stopped", "failed", "closed"
  };

  static {
    PROTOCOLS[6] = "tcp";
    PROTOCOLS[17] = "udp";
    PROTOCOLS[1] = "icmp";
    PROTOCOLS[58] = "icmpv6";
  }

  /**
   * One line: "tcp 10.0.0.2:40000 -> 198.51.100.7:443 out 4/260 in 3/1320 fin #12", the packets
   * and bytes each way.
   */
  @Override
  public String toString() {
    String proto = PROTOCOLS[protocol] != null ? PROTOCOLS[protocol] : "proto" + protocol;
    String how = end < ENDS.length ? ENDS[end] : "end" + end;
    return proto + " " + endpoint(appAddress, appPort) + " -> "
        + endpoint(destinationAddress, destinationPort) + " out " + packetsFromApp + "/"
        + bytesFromApp + " in " + packetsToApp + "/" + bytesToApp + " " + how + " #" + serial;
  }

  private static String endpoint(InetAddress a, int port) {
    String host = a.getHostAddress();
    return (ipVersion(a) == 6 ? "[" + host + "]" : host) + ":" + port;
  }

  private static int ipVersion(InetAddress a) {
    return a.getAddress().length == 16 ? 6 : 4;
  }
}
