package com.kestrin.kpx;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.InetAddress;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The flow figures as the host sees them in a real VM: the Java parser reads what the
 * library's encoder writes, field by field; and a pull during a TUN loop's run gives the
 * figures of the connection that its packets made.
 */
class FlowFiguresTest {
  private static final byte[] APP = {10, 0, 0, 2};
  private static final byte[] SERVER = {(byte) 198, 51, 100, 7};
  private static final byte[] REDIRECT = {(byte) 203, 0, 113, 37};
  private static final byte[] LOCAL = {(byte) 172, 21, 39, 91};

  @BeforeAll
  static void load() {
    Probe.load();
  }

  private static byte[] sixteen(byte[] address) {
    byte[] out = new byte[16];
    System.arraycopy(address, 0, out, 0, address.length);
    return out;
  }

  // Each field at its extremes: unsigned ports, serials and counters of 64 bits with the top
  // bit set, a negative time.
  @Test
  void theParserReadsEveryFieldThatTheEncoderWrote() throws Exception {
    long[][] cases = {
      {6, 4, 0, 40000, 443, 61000, 1, 4, 260, 3, 1320, 1000, 2000},
      {17, 6, 5, 65535, 65535, 0, 0xFFFFFFFFL, 1L << 40, -1, 7, Long.MAX_VALUE, -5, 123456789},
      {58, 6, 3, 0x1234, 0, 0, 42, 0, 0, 0, 0, 0, 0},
    };
    byte[] app6 = new byte[16];
    byte[] dst6 = new byte[16];
    for (int i = 0; i < 16; i++) {
      app6[i] = (byte) (0xF0 + i);
      dst6[i] = (byte) (0x20 + i);
    }
    for (long[] f : cases) {
      boolean v6 = f[1] == 6;
      byte[] app = v6 ? app6 : sixteen(APP);
      byte[] dst = v6 ? dst6 : sixteen(SERVER);
      byte[] record = Probe.encodeFlowRecord(f, app, dst);
      assertEquals(FlowFigures.RECORD_SIZE, record.length);
      List<FlowFigures> parsed = FlowFigures.parse(record);
      assertEquals(1, parsed.size());
      FlowFigures r = parsed.get(0);
      String c = "case " + f[0] + "/" + f[1];
      assertEquals(f[0], r.protocol, c);
      assertEquals(f[1], r.ipVersion, c);
      assertEquals(f[2], r.end, c);
      assertEquals(f[2] == 0, r.live(), c);
      assertEquals(f[3], r.appPort, c);
      assertEquals(f[4], r.destinationPort, c);
      assertEquals(f[5], r.proxyPort, c);
      assertEquals(f[6], r.serial, c);
      assertEquals(f[7], r.packetsFromApp, c);
      assertEquals(f[8], r.bytesFromApp, c);
      assertEquals(f[9], r.packetsToApp, c);
      assertEquals(f[10], r.bytesToApp, c);
      assertEquals(f[11], r.startMillis, c);
      assertEquals(f[12], r.lastActivityMillis, c);
      assertEquals(InetAddress.getByAddress(v6 ? app6 : APP), r.appAddress, c);
      assertEquals(InetAddress.getByAddress(v6 ? dst6 : SERVER), r.destinationAddress, c);
    }
  }

  @Test
  void recordsFollowOneAnother() {
    long[] a = {17, 4, 0, 1000, 53, 0, 1, 1, 60, 1, 120, 5, 6};
    long[] b = {1, 4, 4, 77, 0, 0, 2, 3, 252, 3, 252, 7, 8};
    byte[] first = Probe.encodeFlowRecord(a, sixteen(APP), sixteen(SERVER));
    byte[] second = Probe.encodeFlowRecord(b, sixteen(APP), sixteen(SERVER));
    byte[] both = new byte[2 * FlowFigures.RECORD_SIZE];
    System.arraycopy(first, 0, both, 0, first.length);
    System.arraycopy(second, 0, both, first.length, second.length);
    List<FlowFigures> parsed = FlowFigures.parse(both);
    assertEquals(2, parsed.size());
    assertEquals("udp 10.0.0.2:1000 -> 198.51.100.7:53 out 1/60 in 1/120 live #1",
        parsed.get(0).toString());
    assertEquals("icmp 10.0.0.2:77 -> 198.51.100.7:0 out 3/252 in 3/252 evicted #2",
        parsed.get(1).toString());
    assertThrows(IllegalArgumentException.class, () -> FlowFigures.parse(new byte[95]));
  }

  // ---- a TCP connection through a running TUN loop

  private static int sum(byte[] p, int from, int to, int start) {
    int s = start;
    for (int i = from; i < to; i += 2) s += ((p[i] & 0xFF) << 8) | (i + 1 < to ? p[i + 1] & 0xFF : 0);
    return s;
  }

  private static int fold(int s) {
    while ((s >>> 16) != 0) s = (s & 0xFFFF) + (s >>> 16);
    return ~s & 0xFFFF;
  }

  /** An IPv4 TCP segment of 40 bytes and payload bytes more, both checksums right. */
  static byte[] segment(byte[] src, int srcPort, byte[] dst, int dstPort, int flags, int payload) {
    int length = 40 + payload;
    byte[] p = new byte[length];
    p[0] = 0x45;
    p[2] = (byte) (length >> 8);
    p[3] = (byte) length;
    p[8] = 64;
    p[9] = 6;
    System.arraycopy(src, 0, p, 12, 4);
    System.arraycopy(dst, 0, p, 16, 4);
    int ip = fold(sum(p, 0, 20, 0));
    p[10] = (byte) (ip >> 8);
    p[11] = (byte) ip;
    p[20] = (byte) (srcPort >> 8);
    p[21] = (byte) srcPort;
    p[22] = (byte) (dstPort >> 8);
    p[23] = (byte) dstPort;
    p[27] = 1; // seq 1
    p[32] = 0x50;
    p[33] = (byte) flags;
    p[34] = (byte) 0xFA;
    for (int i = 40; i < length; i++) p[i] = (byte) i;
    int pseudo = sum(p, 12, 20, 0) + 6 + (length - 20);
    int tcp = fold(sum(p, 20, length, pseudo));
    p[36] = (byte) (tcp >> 8);
    p[37] = (byte) tcp;
    return p;
  }

  private static FlowFigures find(List<FlowFigures> flows, int appPort) {
    for (FlowFigures f : flows) if (f.protocol == 6 && f.appPort == appPort) return f;
    return null;
  }

  @Test
  void aPullDuringARunHasTheFiguresOfItsConnection() throws Exception {
    int[] pair = Probe.packetPair();
    assertNotNull(pair);
    AtomicReference<Throwable> thrown = new AtomicReference<>();
    Thread loop = new Thread(() -> {
      try {
        NativeTunPacketHandler.startTunHandling(pair[0]);
      } catch (Throwable t) {
        thrown.set(t);
      }
    });
    loop.start();
    try {
      final int port = 40123;
      byte[] syn = segment(APP, port, SERVER, 443, 0x02, 0);
      byte[] data = segment(APP, port, SERVER, 443, 0x18, 500);
      byte[] answer = segment(LOCAL, 1337, REDIRECT, port, 0x12, 0);
      for (byte[] p : new byte[][] {syn, data, answer}) {
        assertTrue(Probe.writePacket(pair[1], p));
        assertNotNull(Probe.readPacket(pair[1], 10000), "the loop wrote the rewritten segment");
      }
      FlowFigures f = find(FlowFigures.pull(), port);
      assertNotNull(f, "the connection is among the live flows");
      assertTrue(f.live());
      assertEquals(4, f.ipVersion);
      assertEquals(InetAddress.getByAddress(APP), f.appAddress);
      assertEquals(InetAddress.getByAddress(SERVER), f.destinationAddress);
      assertEquals(443, f.destinationPort);
      assertEquals(port, f.proxyPort);
      assertEquals(2, f.packetsFromApp);
      assertEquals(syn.length + data.length, f.bytesFromApp);
      assertEquals(1, f.packetsToApp);
      assertEquals(answer.length, f.bytesToApp);
      assertTrue(f.startMillis <= f.lastActivityMillis);
      // A reset ends it: the next pull has it once, ended, and the one after not at all.
      assertTrue(Probe.writePacket(pair[1], segment(APP, port, SERVER, 443, 0x04, 0)));
      assertNotNull(Probe.readPacket(pair[1], 10000));
      FlowFigures ended = find(FlowFigures.pull(), port);
      assertNotNull(ended);
      assertEquals(FlowFigures.END_RESET, ended.end);
      assertEquals(f.serial, ended.serial);
      assertEquals(3, ended.packetsFromApp);
      assertEquals(null, find(FlowFigures.pull(), port));
    } finally {
      NativeTunPacketHandler.stopTunHandling();
      loop.join(10000);
      Probe.closeFd(pair[0]);
      Probe.closeFd(pair[1]);
    }
    assertEquals(null, thrown.get());
  }
}
