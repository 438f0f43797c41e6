package com.kestrin.kpx;

import java.io.IOException;
import java.nio.channels.SocketChannel;

/**
 * System calls that the reference host needs and Java cannot make: the part of an Android
 * VPN service that the platform gives an app, done here with plain Linux calls. The natives
 * live in libkpxhost.so, which is not part of the library; every method may be called from
 * any thread and keeps no state.
 */
public final class HostNatives {
  static {
    System.loadLibrary("kpxhost");
  }

  private HostNatives() {}

  /**
   * Opens the TUN device {@code name} (IFF_TUN, no packet-information prefix): each read
   * yields one IPv4 packet, each write injects one.
   *
   * @return the descriptor, which the caller owns and closes with {@link #closeFd}
   * @throws IOException when the device cannot be opened or attached
   */
  public static native int openTun(String name) throws IOException;

  /**
   * Opens a file for writing, made anew (created, or truncated to nothing), close-on-exec.
   *
   * @return the descriptor, which the caller owns and closes with {@link #closeFd}
   * @throws IOException when the file cannot be opened
   */
  public static native int openForWriting(String path) throws IOException;

  /** Closes a descriptor that one of these methods returned. */
  public static native void closeFd(int fd);

  /**
   * Sets SO_MARK on a socket, so that policy routing sends it outside the tunnel.
   *
   * @return 0, or the errno of the failed setsockopt
   */
  public static native int markSocket(int fd, int mark);

  /**
   * The descriptor of a JDK socket channel, for {@link #markSocket}: what an Android app gets
   * from {@code ParcelFileDescriptor.fromSocket}, or hands to {@code VpnService.protect(Socket)}
   * whole.
   *
   * @throws IOException when the object has no descriptor to give
   */
  public static native int channelFd(SocketChannel channel) throws IOException;

  /**
   * Raises the soft descriptor limit to the hard one and opens /dev/null until a
   * descriptor of at least {@code above} is in use, so that every descriptor made
   * afterwards lies above it. The descriptors stay open for the life of the process.
   *
   * @throws IOException when the limit does not allow it
   */
  public static native int[] occupyDescriptors(int above) throws IOException;

  /**
   * Lists the open descriptors of this process, one "fd -> target" line each, ascending.
   *
   * @throws IOException when /proc/self/fd cannot be read
   */
  public static native String listOpenFds() throws IOException;

  /**
   * Bytes of C heap that the process has in use: the sanitizer allocator's count when the
   * process runs with a sanitizer runtime, otherwise glibc's mallinfo2 over every arena.
   * The JVM's own allocations are part of the figure.
   */
  public static native long heapInUse();

  /** Which count {@link #heapInUse} reads: "mallinfo2" or "sanitizer allocator". */
  public static native String heapCounter();

  /**
   * Allocates {@code count} blocks of {@code size} bytes of C heap and keeps them until
   * {@link #releaseHeap}: a known growth, to show what {@link #heapInUse} makes of it.
   *
   * @return the blocks' addresses, for {@link #releaseHeap} only
   */
  public static native long[] holdHeap(int count, int size);

  /** Frees the blocks that {@link #holdHeap} returned. */
  public static native void releaseHeap(long[] blocks);

  /**
   * Reads one byte past the end of a fresh heap block of {@code size} bytes: a deliberate
   * fault, for showing that a sanitized build reports it from inside the VM. Never call it
   * otherwise.
   */
  public static native int sanitizerProbe(int size);
}
