package com.kestrin.kpx;

import org.junit.jupiter.api.BeforeAll;

/** The packet logger configured before the socket-protection method. */
class LoggerFirstTest extends ConfiguredCallbacksTest {
  @BeforeAll
  static void configureBoth() {
    configure(false);
  }
}
