package com.kestrin.kpx;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * NativePacketCapture in a real VM: bound to the library, its refusals thrown as documented,
 * the file header written into the host's pipe, and the host's descriptor left open.
 */
class PacketCaptureTest {
  @BeforeAll
  static void load() {
    Probe.load();
  }

  @AfterEach
  void stop() {
    NativePacketCapture.stopCapture();
  }

  @Test
  void aCaptureWritesTheFileHeaderAndLeavesTheHostsDescriptorOpen() throws IOException {
    int[] pipe = Probe.pipe();
    assertFalse(NativePacketCapture.isCapturing());
    NativePacketCapture.startCapture(pipe[1], 1 << 20);
    assertTrue(NativePacketCapture.isCapturing());
    IllegalStateException again = assertThrows(IllegalStateException.class,
        () -> NativePacketCapture.startCapture(pipe[1], 1 << 20));
    assertEquals("packet capture already running", again.getMessage());
    assertEquals(24, NativePacketCapture.stopCapture());
    assertFalse(NativePacketCapture.isCapturing());
    assertEquals(-1, NativePacketCapture.stopCapture());
    Probe.closeFd(pipe[1]);  // the library's duplicate is closed: this is the last writer
    byte[] file = Probe.readAll(pipe[0]);
    Probe.closeFd(pipe[0]);
    assertEquals(24, file.length);
    ByteBuffer header = ByteBuffer.wrap(file).order(ByteOrder.nativeOrder());
    assertEquals(0xa1b2c3d4, header.getInt(0));
    assertEquals(101, header.getInt(20));
  }

  @Test
  void refusedStartsThrow() {
    IllegalArgumentException noFd = assertThrows(IllegalArgumentException.class,
        () -> NativePacketCapture.startCapture(-1, 1000));
    assertEquals("packet capture: no descriptor", noFd.getMessage());
    int[] pipe = Probe.pipe();
    assertThrows(IllegalArgumentException.class,
        () -> NativePacketCapture.startCapture(pipe[1], 23));
    Probe.closeFd(pipe[0]);
    Probe.closeFd(pipe[1]);
    // A number that no descriptor has (above any limit), where a closed one might be reused.
    IOException closed = assertThrows(IOException.class,
        () -> NativePacketCapture.startCapture(Integer.MAX_VALUE, 1000));
    assertEquals("packet capture cannot start: Bad file descriptor", closed.getMessage());
    assertFalse(NativePacketCapture.isCapturing());
  }
}
