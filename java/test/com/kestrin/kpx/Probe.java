package com.kestrin.kpx;

import java.util.ArrayList;
import java.util.List;

/**
 * The test library libkpxjnitest.so: runs the library's bridge operations natively, on the
 * calling thread or on fresh native threads, and reads the log capture. {@link #load} loads
 * it and then libkpx.so, the way a host loads the library, so that the VM calls JNI_OnLoad.
 */
final class Probe {
  static final int JNI_OK = 0;
  static final int JNI_EDETACHED = -2;
  static final String TAG = "[NDK] JNIUtils";

  /** One captured log line. */
  record Line(int priority, String tag, String text) {
    static Line debug(String text) {
      return new Line(3, TAG, text);
    }

    static Line info(String text) {
      return new Line(4, TAG, text);
    }

    static Line error(String text) {
      return new Line(6, TAG, text);
    }
  }

  private static List<Line> loadLines;

  private Probe() {}

  /**
   * Loads both libraries once per VM. The test library starts the log capture when it is
   * loaded, so the lines that libkpx.so writes while it loads are kept.
   */
  static synchronized void load() {
    if (loadLines != null) return;
    System.loadLibrary("kpxjnitest");
    System.loadLibrary("kpx");
    loadLines = captured();
  }

  /** The lines written while libkpx.so was loaded. */
  static synchronized List<Line> loadLines() {
    return loadLines;
  }

  static List<Line> captured() {
    List<Line> lines = new ArrayList<>();
    for (String row : captureLines()) {
      String[] f = row.split("\t", 3);
      lines.add(new Line(Integer.parseInt(f[0]), f[1], f[2]));
    }
    return lines;
  }

  static List<Line> captured(String tag) {
    return captured().stream().filter(l -> l.tag().equals(tag)).toList();
  }

  static native int[] envOnJavaThread();

  /** setCacheEntry(port, dstIP, dstPort), as other native code of the app may call it. */
  static native void setCacheEntry(int port, int dstIP, int dstPort);

  /** An entry written straight into g_tcpCache, past the library's functions. */
  static native void writeCacheEntry(int port, int dstIP, int dstPort);

  static native int[] envOnNativeThread();

  static native void throwWithEnv(Class<?> cls, String message);

  static native void throwWithoutEnv(Class<?> cls, String message);

  static native void throwLoopException(int which);

  static native int[] throwOnNativeThread(Class<?> cls, String message);

  static native String throwOnAttachedNativeThread(Class<?> cls, String message);

  static native boolean protectWithEnv(int fd);

  static native boolean protectWithoutEnv(int fd);

  static native int[] protectOnNativeThread(int fd);

  static native void logPacketWithEnv(byte[] data);

  static native void logPacketRepeatedly(byte[] data, int times);

  static native void logPacketWithoutEnv(byte[] data);

  static native int[] logPacketOnNativeThread(byte[] data);

  static native int incrementCounter(int type, int detail);

  static native int[] errorTypes();

  static native boolean setCounter(int index, int value);

  static native void startCounting(int ownA, int ownB, int shared);

  static native long[] stopCounting();

  static native void captureBegin();

  static native String[] captureLines();

  /**
   * The library's encoding of a flow record: fields {protocol, version, end, appPort, dstPort,
   * proxyPort, serial, packetsFromApp, bytesFromApp, packetsToApp, bytesToApp, startMs,
   * lastMs}, addresses of 16 bytes.
   */
  static native byte[] encodeFlowRecord(long[] fields, byte[] app, byte[] dst);

  /** A pair of connected packet sockets, a TUN device for the TUN loop; null on failure. */
  static native int[] packetPair();

  static native boolean writePacket(int fd, byte[] data);

  /** The next packet on fd within timeoutMs, or null. */
  static native byte[] readPacket(int fd, int timeoutMs);

  /** A pipe, close-on-exec: {read end, write end}. */
  static native int[] pipe();

  /** Every byte that can be read from fd until its end. */
  static native byte[] readAll(int fd);

  static native void closeFd(int fd);
}
