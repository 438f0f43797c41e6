package com.kestrin.kpx;

import org.junit.jupiter.api.BeforeAll;

/** The socket-protection method configured before the packet logger. */
class ProtectionFirstTest extends ConfiguredCallbacksTest {
  @BeforeAll
  static void configureBoth() {
    configure(true);
  }
}
