package com.kestrin.kpx;

import org.junit.jupiter.api.BeforeAll;

/** Names that exist only as instance methods with the callbacks' signatures. */
class RefusedAsInstanceMethodsTest extends RefusedCallbacksTest {
  @BeforeAll
  static void refuseBoth() {
    refuse("instanceGuard", "instanceLogger");
  }
}
