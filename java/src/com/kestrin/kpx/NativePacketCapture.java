package com.kestrin.kpx;

import java.io.IOException;

/**
 * A packet capture of the tunnel, off unless the host starts one: every packet as the
 * applications sent it into the TUN device (before the library rewrites anything) and as they
 * received it from the device (the proxy's answers after the rewrite back, the relay's UDP
 * answers, echo replies and ICMP errors), in the classic pcap format with link type raw IP
 * (101), so IPv4 and IPv6 alike, timestamps in microseconds. The library's own legs of a
 * redirected TCP connection, to and from the proxy, are not written: the file shows the
 * applications' real addresses. {@code tcpdump -r FILE} and Wireshark read it.
 *
 * <p>The loops never wait for the capture: a writer thread of the library writes the file. A
 * packet that finds no room in its buffer (4 MiB) is dropped from the capture, counted as
 * {@link ErrorStorage#ERR_CAPTURE_DROPPED}, and the place is marked in the file by an IPv4
 * packet from 0.0.0.0 to 0.0.0.0, protocol 253, whose payload reads "kpx capture: N packets
 * lost": the file stays whole records.
 */
public final class NativePacketCapture {
  private NativePacketCapture() {}

  /**
   * Starts a capture into {@code fd} and returns at once. The library writes into a duplicate
   * of the descriptor, which it closes when the capture ends; the host keeps {@code fd} and
   * closes it when it likes (after {@link #stopCapture}, for the file to be whole). A file, a
   * pipe or a stream socket will do; the library writes the pcap file header first, then the
   * records, from where the descriptor stands. The capture ends by itself once the next record
   * would take the file past {@code byteBudget} bytes (the 24 of the header included), or when
   * a write fails ({@link ErrorStorage#ERR_CAPTURE_WRITE}, detail the errno). Any thread may
   * call this, before or while the loops run.
   *
   * @param fd an open descriptor, written from where it stands
   * @param byteBudget the most bytes that the capture writes, at least 24
   * @throws IllegalStateException "packet capture already running" while a capture runs
   * @throws IllegalArgumentException for a negative descriptor or a budget below 24
   * @throws IOException when the library cannot duplicate the descriptor or make its buffer
   *     or thread
   */
  public static native void startCapture(int fd, long byteBudget) throws IOException;

  /**
   * Ends the capture: no packet is taken from now on, what the buffer holds is written out
   * (for at most a second, when the descriptor stops taking bytes), and the duplicate is
   * closed. Any thread may call it; it throws nothing.
   *
   * @return the bytes written into the descriptor, or -1 when no capture had been started
   *     since the last stop (one that ended by itself is still there to stop)
   */
  public static native long stopCapture();

  /**
   * Whether a capture takes packets now: false before a start, after a stop and once a
   * capture has ended by itself (budget used, a write failed). Throws nothing.
   */
  public static native boolean isCapturing();
}
