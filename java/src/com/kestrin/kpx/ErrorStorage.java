package com.kestrin.kpx;

import java.util.ArrayList;
import java.util.List;

/**
 * The library's failure counters: a matrix of 64 error types by 256 detail values, held by
 * the native library and pulled from here. Cell {@code type * 256 + detail} counts the
 * failures of that type whose detail (an errno, a byte count mod 256, or a command byte) fell
 * in that column since the previous pull. Each native counter is an unsigned 32-bit number;
 * Java reads it as an {@code int} with the same bits, so a count of 2^31 or more reads negative.
 */
public final class ErrorStorage {
  public static final int ROWS = 64;
  public static final int COLUMNS = 256;
  /** The number of cells that a pull writes. */
  public static final int NUM_COUNTERS = ROWS * COLUMNS;

  /** TUN loop: a tunnelled UDP packet could not be handed to the relay; detail errno. */
  public static final int ERR_TUN_UDP_SEND = 1;
  /** TUN loop start: no socket towards the relay; detail errno. The loop does not run. */
  public static final int ERR_LOCAL_UDP_SOCKET = 3;
  /** TUN loop start: the socket towards the relay did not connect; detail errno. */
  public static final int ERR_LOCAL_UDP_CONNECT = 4;
  /** TUN loop: a proxy answer to a port that no application connection used, dropped; detail 0. */
  public static final int ERR_TCP_UNKNOWN_FLOW = 5;
  /** TUN loop: writing a rewritten TCP packet into the TUN device failed; detail errno. */
  public static final int ERR_TUN_TCP_WRITE = 6;
  /** TUN loop: a rewritten TCP packet was written in part; detail the bytes written mod 256. */
  public static final int ERR_TUN_TCP_SHORT_WRITE = 7;
  /**
   * TUN loop: its wait on the TUN device failed; detail errno. The twelfth in one cell ends the
   * loop.
   */
  public static final int ERR_TUN_SELECT = 8;
  /**
   * TUN loop: a read from the TUN device failed; detail errno. The twelfth in one cell ends the
   * loop.
   */
  public static final int ERR_TUN_READ = 9;
  /** Relay: no control socket at start (detail 0), or no socket for a new flow (detail errno). */
  public static final int ERR_UDP_SOCKET = 10;
  /** Relay start: the control socket could not bind 172.21.39.91:1338; detail 0. */
  public static final int ERR_UDP_CTRL_BIND = 11;
  /** Relay: no memory for a new flow; detail errno. */
  public static final int ERR_UDP_FLOW_ALLOC = 12;
  /**
   * Relay: the protection method refused (or threw for) a new flow's socket; the flow is dropped.
   */
  public static final int ERR_UDP_PROTECT = 13;
  /**
   * Relay: a receive on a flow's socket failed; detail errno. The flow is closed, unless the
   * socket merely had nothing to read after all (EAGAIN), which costs nothing but the count. A
   * receive that meets the pending error of an ICMP error that came back (ECONNREFUSED,
   * EHOSTUNREACH, ...) is made once more and not counted: the error itself goes back to the app
   * ({@link #ERR_ICMP_ERROR_RELAYED}).
   */
  public static final int ERR_UDP_REMOTE_RECV = 14;
  /** Relay: the headers of an answer could not be built; detail errno. */
  public static final int ERR_UDP_BUILD_REPLY = 15;
  /**
   * Relay: a receive on its control socket failed (or was empty), which ends the relay; detail
   * errno.
   */
  public static final int ERR_UDP_CTRL_RECV = 16;
  /** Relay: a control datagram with an unknown first byte; detail that byte. */
  public static final int ERR_UDP_CTRL_UNKNOWN = 17;
  /**
   * Relay: a flow's descriptor was found no longer to be a socket (closed by other code of the
   * process) by the idle-flow collection, which probes every flow once per idle timeout, and
   * the flow was dropped without closing the descriptor; detail errno.
   */
  public static final int ERR_UDP_SOCKET_INVALID = 18;
  /**
   * Relay: a datagram whose lengths do not fit the bytes received, dropped. Kept for hosts that
   * read it; a UDP length below 8 or beyond the IP payload fails validation and counts as
   * {@link #ERR_INVALID_PACKET}.
   */
  public static final int ERR_UDP_INVALID_LENGTH = 19;
  /**
   * Relay: sending a datagram to its destination failed; detail errno. A failure of the path
   * alone (ENETUNREACH, EHOSTUNREACH, ENETDOWN, EHOSTDOWN, EMSGSIZE) loses the datagram and keeps
   * the flow; any other failure closes the flow. A send that meets the pending error of an ICMP
   * error that came back fails with it having sent nothing, and is made once more; only a
   * second failure counts. A datagram with DF larger than the path's MTU (EMSGSIZE) also goes
   * back to the app as "fragmentation needed" ({@link #ERR_ICMP_ERROR_RELAYED}).
   */
  public static final int ERR_UDP_SENDTO = 20;
  /** Relay: writing an answer into the TUN device failed; that answer is lost; detail errno. */
  public static final int ERR_UDP_TUN_WRITE = 21;
  /** Relay: an answer was written into the TUN device in part; detail the bytes written mod 256. */
  public static final int ERR_UDP_TUN_SHORT_WRITE = 22;
  /** Relay: its wait failed; detail errno. The twelfth in one cell ends the relay. */
  public static final int ERR_UDP_SELECT = 23;
  /**
   * Relay: a packet datagram on the control port from another sender than the TUN loop, dropped;
   * detail 0.
   */
  public static final int ERR_UDP_CTRL_FOREIGN_SENDER = 24;
  /** Relay: a datagram on a flow's socket from another sender than the flow's peer, dropped. */
  public static final int ERR_UDP_FOREIGN_ANSWER = 25;
  /** Relay: an answer too long for one 2000-byte packet, dropped. */
  public static final int ERR_UDP_ANSWER_TRUNCATED = 26;
  /**
   * Relay: datagrams that the kernel dropped because the control socket's queue was full, one
   * count per datagram, learnt with the next datagram received; detail 0.
   */
  public static final int ERR_UDP_CTRL_OVERFLOW = 27;
  /**
   * Relay: a flow closed to make room for another, the least recently active one; detail 0 when
   * the flow table was full (see {@link NativeUdpHookHandler#configureRelay}), or the errno
   * (EMFILE, ENFILE) when the process had no descriptor left for a new flow's socket.
   */
  public static final int ERR_UDP_FLOW_EVICTED = 30;
  /**
   * Relay: a datagram that its flow's socket could not take at once (a full send buffer),
   * dropped, as a full link would drop it; the flow goes on. Detail errno (EAGAIN, ENOBUFS).
   */
  public static final int ERR_UDP_SEND_DROPPED = 31;
  /**
   * Relay: an echo flow (ping) got no socket: the unprivileged ICMP socket could not be opened
   * (EACCES when the process's group is outside net.ipv4.ping_group_range) or registered for
   * replies; detail errno. The request is dropped. A refused protection counts as {@link
   * #ERR_UDP_PROTECT}, as for a UDP flow.
   */
  public static final int ERR_ICMP_SOCKET = 32;
  /**
   * Relay: an echo request not sent; detail errno. One that the socket could not take at once
   * (EAGAIN, ENOBUFS) or that failed for its path alone (as for ERR_UDP_SENDTO) is dropped and
   * the flow kept; any other failure closes the flow.
   */
  public static final int ERR_ICMP_SEND = 33;
  /**
   * Relay: an echo reply from another address than the destination of its flow, dropped;
   * detail 0.
   */
  public static final int ERR_ICMP_FOREIGN_REPLY = 34;
  /**
   * Relay: an echo reply not delivered to the application: the receive failed (detail errno;
   * the flow is closed unless the errno is EAGAIN or EINTR), the message was no echo reply or
   * too long for one packet (detail 0), or the TUN device did not take it all (detail errno, or
   * EMSGSIZE for a short write).
   */
  public static final int ERR_ICMP_REPLY_DROPPED = 35;
  /**
   * Relay: the error queue of a flow's socket (where the kernel keeps the ICMP errors that
   * come back for the flow's datagrams) could not be switched on, or a read of it failed;
   * detail errno. The flow goes on; its ICMP errors are not handed back.
   */
  public static final int ERR_ICMP_ERROR_QUEUE = 36;
  /**
   * TUN loop: a TCP segment to the redirect address that did not come from the proxy
   * (172.21.39.91:1337), dropped: no app may inject segments into another connection; detail 0.
   */
  public static final int ERR_TCP_FOREIGN_ANSWER = 40;
  /**
   * TUN loop: a new TCP connection for which no proxy-side port was free (every candidate held
   * by a live connection or still in its quarantine after a close), its packet dropped; the
   * app's kernel resends its SYN. Detail 0 for IPv4, 6 for IPv6.
   */
  public static final int ERR_TCP_NO_PROXY_PORT = 41;
  /**
   * TUN loop: an IPv6 packet that the tunnel does not carry, dropped; the detail is its next
   * header: an extension header (0 hop-by-hop, 43 routing, 44 fragment, 60 destination
   * options) or 58 ICMPv6 other than an echo request. A Fragment header directly behind the
   * fixed header with UDP behind it is reassembled, not counted here (44 is a fragment of
   * anything else, or one behind another extension header). IPv6 TCP, UDP and ICMPv6 echo
   * requests are carried; an IPv6 packet that fails validation counts as
   * {@link #ERR_INVALID_PACKET} with detail 6. Never counted on a tunnel that routes no IPv6.
   */
  public static final int ERR_IPV6_NOT_CARRIED = 42;
  /**
   * TUN loop: an application's UDP datagram that arrived in IPv4 or IPv6 fragments and was
   * dropped before it was whole; the detail is why: 0 not complete within 5 seconds, 1 made
   * room for a newer one (at most 8 datagrams and 196,605 bytes in reassembly at once), 2 a
   * fragment over data already held, 3 lengths that disagree, 4 larger than an IPv4 packet, 5
   * a late fragment of a datagram dropped before (the last 16 drops are remembered, each for 5
   * seconds), dropped at once.
   */
  public static final int ERR_FRAGMENT_DROPPED = 43;
  /**
   * TUN loop: a packet read from the tunnel to the tunnel's own address (172.21.39.91 or
   * fd6b:7078::1), dropped whatever it holds: the kernel never routes its own addresses into the
   * tunnel, so only a forger writes one (carried, a SYN to port 1337 would become a connection of
   * the proxy to itself, a datagram to port 1338 a flow to the relay's own socket). Detail 0 for
   * IPv4, 6 for IPv6.
   */
  public static final int ERR_TUN_OWN_ADDRESS = 44;
  /**
   * Relay: an ICMP error that came back for a flow's datagram (destination unreachable, packet
   * too big, time exceeded) written into the TUN device to the application, from the router
   * or host that sent it, quoting the application's datagram. Detail the type written: 3
   * (unreachable, fragmentation needed) or 11 (time exceeded) for IPv4; 128 plus the ICMPv6
   * type for IPv6: 129 unreachable, 130 packet too big, 131 time exceeded, 132 parameter problem
   * (unrecognised next header, for a protocol unreachable).
   */
  public static final int ERR_ICMP_ERROR_RELAYED = 45;
  /**
   * Relay: an ICMP error for an application dropped by the rate limit (per source 6 at once,
   * then one a second; 50 at once and 1000 a second in all); detail as for {@link
   * #ERR_ICMP_ERROR_RELAYED}.
   */
  public static final int ERR_ICMP_ERROR_LIMITED = 46;
  /**
   * Relay: an error that a flow's socket received and that was not handed back; detail why: 0 it
   * is about a datagram to a destination that no flow of the socket sends to (the flow gone),
   * 1 no message for the application stands for it (a local error other than a datagram too
   * big for the path, a source route failed, a parameter problem, ...), 2 the record or the
   * datagram it quotes is malformed, 3 writing it into the TUN device failed.
   */
  public static final int ERR_ICMP_ERROR_UNMAPPED = 47;
  /**
   * A packet that failed validation (not IPv4, not TCP, UDP or an ICMP echo request, bad
   * length or checksum, a UDP length below 8 or beyond the IP payload), dropped. A UDP
   * checksum of 0 (none sent) is accepted.
   */
  public static final int ERR_INVALID_PACKET = 49;

  private static final String[] NAMES = new String[ROWS];

  static {
    NAMES[ERR_TUN_UDP_SEND] = "ERR_TUN_UDP_SEND";
    NAMES[ERR_LOCAL_UDP_SOCKET] = "ERR_LOCAL_UDP_SOCKET";
    NAMES[ERR_LOCAL_UDP_CONNECT] = "ERR_LOCAL_UDP_CONNECT";
    NAMES[ERR_TCP_UNKNOWN_FLOW] = "ERR_TCP_UNKNOWN_FLOW";
    NAMES[ERR_TUN_TCP_WRITE] = "ERR_TUN_TCP_WRITE";
    NAMES[ERR_TUN_TCP_SHORT_WRITE] = "ERR_TUN_TCP_SHORT_WRITE";
    NAMES[ERR_TUN_SELECT] = "ERR_TUN_SELECT";
    NAMES[ERR_TUN_READ] = "ERR_TUN_READ";
    NAMES[ERR_UDP_SOCKET] = "ERR_UDP_SOCKET";
    NAMES[ERR_UDP_CTRL_BIND] = "ERR_UDP_CTRL_BIND";
    NAMES[ERR_UDP_FLOW_ALLOC] = "ERR_UDP_FLOW_ALLOC";
    NAMES[ERR_UDP_PROTECT] = "ERR_UDP_PROTECT";
    NAMES[ERR_UDP_REMOTE_RECV] = "ERR_UDP_REMOTE_RECV";
    NAMES[ERR_UDP_BUILD_REPLY] = "ERR_UDP_BUILD_REPLY";
    NAMES[ERR_UDP_CTRL_RECV] = "ERR_UDP_CTRL_RECV";
    NAMES[ERR_UDP_CTRL_UNKNOWN] = "ERR_UDP_CTRL_UNKNOWN";
    NAMES[ERR_UDP_SOCKET_INVALID] = "ERR_UDP_SOCKET_INVALID";
    NAMES[ERR_UDP_INVALID_LENGTH] = "ERR_UDP_INVALID_LENGTH";
    NAMES[ERR_UDP_SENDTO] = "ERR_UDP_SENDTO";
    NAMES[ERR_UDP_TUN_WRITE] = "ERR_UDP_TUN_WRITE";
    NAMES[ERR_UDP_TUN_SHORT_WRITE] = "ERR_UDP_TUN_SHORT_WRITE";
    NAMES[ERR_UDP_SELECT] = "ERR_UDP_SELECT";
    NAMES[ERR_UDP_CTRL_FOREIGN_SENDER] = "ERR_UDP_CTRL_FOREIGN_SENDER";
    NAMES[ERR_UDP_FOREIGN_ANSWER] = "ERR_UDP_FOREIGN_ANSWER";
    NAMES[ERR_UDP_ANSWER_TRUNCATED] = "ERR_UDP_ANSWER_TRUNCATED";
    NAMES[ERR_UDP_CTRL_OVERFLOW] = "ERR_UDP_CTRL_OVERFLOW";
    NAMES[ERR_UDP_FLOW_EVICTED] = "ERR_UDP_FLOW_EVICTED";
    NAMES[ERR_UDP_SEND_DROPPED] = "ERR_UDP_SEND_DROPPED";
    NAMES[ERR_ICMP_SOCKET] = "ERR_ICMP_SOCKET";
    NAMES[ERR_ICMP_SEND] = "ERR_ICMP_SEND";
    NAMES[ERR_ICMP_FOREIGN_REPLY] = "ERR_ICMP_FOREIGN_REPLY";
    NAMES[ERR_ICMP_REPLY_DROPPED] = "ERR_ICMP_REPLY_DROPPED";
    NAMES[ERR_ICMP_ERROR_QUEUE] = "ERR_ICMP_ERROR_QUEUE";
    NAMES[ERR_TCP_FOREIGN_ANSWER] = "ERR_TCP_FOREIGN_ANSWER";
    NAMES[ERR_TCP_NO_PROXY_PORT] = "ERR_TCP_NO_PROXY_PORT";
    NAMES[ERR_IPV6_NOT_CARRIED] = "ERR_IPV6_NOT_CARRIED";
    NAMES[ERR_FRAGMENT_DROPPED] = "ERR_FRAGMENT_DROPPED";
    NAMES[ERR_TUN_OWN_ADDRESS] = "ERR_TUN_OWN_ADDRESS";
    NAMES[ERR_ICMP_ERROR_RELAYED] = "ERR_ICMP_ERROR_RELAYED";
    NAMES[ERR_ICMP_ERROR_LIMITED] = "ERR_ICMP_ERROR_LIMITED";
    NAMES[ERR_ICMP_ERROR_UNMAPPED] = "ERR_ICMP_ERROR_UNMAPPED";
    NAMES[ERR_INVALID_PACKET] = "ERR_INVALID_PACKET";
  }

  private ErrorStorage() {}

  /**
   * Hands over every count gathered since the previous pull (or since the library was
   * loaded) and sets the native counters back to zero, in one step: a failure counted
   * meanwhile lands in this pull or in the next one, never in both, never in neither.
   *
   * <p>Elements 0 to {@link #NUM_COUNTERS} - 1 are all overwritten, zeros included; elements
   * beyond are left as they are. A null array does nothing, and its counts stay for the next
   * pull. Any thread may call this; the call needs more than 64 KiB of free stack.
   *
   * @param counters an array of at least {@link #NUM_COUNTERS} elements
   * @throws ArrayIndexOutOfBoundsException when the array is shorter; the native counters are
   *     then left untouched, so the next proper pull gets every count
   */
  public static native void updateNativeCounters(int[] counters);

  /** Pulls the counters into a new array of {@link #NUM_COUNTERS} cells. */
  public static int[] pull() {
    int[] counters = new int[NUM_COUNTERS];
    updateNativeCounters(counters);
    return counters;
  }

  /** The enumerator of an error type code, or "TYPE_n" for a code that the library never uses. */
  public static String typeName(int type) {
    String name = type >= 0 && type < ROWS ? NAMES[type] : null;
    return name != null ? name : "TYPE_" + type;
  }

  /** The unsigned count of one cell of a pulled array. */
  public static long count(int[] counters, int type, int detail) {
    return Integer.toUnsignedLong(counters[type * COLUMNS + detail]);
  }

  /**
   * The non-zero cells of a pulled array, in index order, each as "NAME[detail] = count" with
   * the count unsigned, for example "ERR_TCP_UNKNOWN_FLOW[0] = 3".
   */
  public static List<String> namedCells(int[] counters) {
    List<String> cells = new ArrayList<>();
    int n = Math.min(counters.length, NUM_COUNTERS);
    for (int i = 0; i < n; i++) {
      if (counters[i] != 0) {
        cells.add(
            typeName(i / COLUMNS)
                + "["
                + (i % COLUMNS)
                + "] = "
                + Integer.toUnsignedString(counters[i]));
      }
    }
    return cells;
  }
}
