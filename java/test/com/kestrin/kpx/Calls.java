package com.kestrin.kpx;

import java.util.ArrayList;
import java.util.List;

/** Calls that a test host received from the library, in order. */
final class Calls<T> {
  private final List<T> calls = new ArrayList<>();

  synchronized void add(T call) {
    calls.add(call);
  }

  synchronized List<T> all() {
    return List.copyOf(calls);
  }

  synchronized T last() {
    return calls.isEmpty() ? null : calls.get(calls.size() - 1);
  }

  synchronized int size() {
    return calls.size();
  }
}
