package com.kestrin.kpx;

import org.junit.jupiter.api.BeforeAll;

/** Names that exist only as static methods with another signature. */
class RefusedBySignatureTest extends RefusedCallbacksTest {
  @BeforeAll
  static void refuseBoth() {
    refuse("wrongGuard", "wrongLogger");
  }
}
