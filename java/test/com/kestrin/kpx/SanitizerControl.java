package com.kestrin.kpx;

/**
 * The control of the JVM sanitizer stage: reads one byte past a heap block in a sanitized
 * native of the test host. Run in a JVM with the sanitizer runtimes preloaded, it must end
 * the VM with a heap-buffer-overflow report; returning normally means the stage would not
 * see a fault of the library either.
 */
public final class SanitizerControl {
  private SanitizerControl() {}

  public static void main(String[] args) {
    System.out.println("sanitizer control: heap figure from " + HostNatives.heapCounter()
        + ", read past the end: " + HostNatives.sanitizerProbe(16));
  }
}
