package com.kestrin.kpx;

/** One line of the host's report; lines of concurrent threads never mix. */
@FunctionalInterface
public interface HostLog {
  void line(String text);

  HostLog STDOUT =
      text -> {
        synchronized (System.out) {
          System.out.println("host: " + text);
          System.out.flush();
        }
      };
}
