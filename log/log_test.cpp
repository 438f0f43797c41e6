/*
 * Sends lines through the logging call and checks what a capture keeps, when it keeps it and how
 * much of a long message survives. The tests share the process's one capture, so each begins its
 * own to drop lines left by an earlier test.
 */
#include <gtest/gtest.h>

#include <string>

#include "log/log.h"
#include "log/log_capture.h"

namespace {

TEST(LogCapture, KeepsTagPriorityAndFormattedText) {
  kpxlog::Capture capture;
  __android_log_print(ANDROID_LOG_DEBUG, "[NDK] JNIUtils", "JNI_OnLoad called");
  __android_log_print(ANDROID_LOG_ERROR, "[NDK] Packet", "Wrong IP checksum %08x!", 0xffffu);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (kpxlog::Line{ANDROID_LOG_DEBUG, "[NDK] JNIUtils", "JNI_OnLoad called"}));
  EXPECT_EQ(lines[1],
            (kpxlog::Line{ANDROID_LOG_ERROR, "[NDK] Packet", "Wrong IP checksum 0000ffff!"}));
  EXPECT_EQ(capture.lines("[NDK] Packet").size(), 1u);
}

TEST(LogCapture, KeepsNothingOutsideACapture) {
  { kpxlog::Capture capture; }
  __android_log_print(ANDROID_LOG_INFO, "t", "after");
  EXPECT_EQ(kpxlog_capture_count(), 0u);
  kpxlog::Capture capture;
  EXPECT_EQ(kpxlog_capture_count(), 0u);
}

TEST(LogCapture, CutsLongMessages) {
  kpxlog::Capture capture;
  std::string big(5000, 'x');
  int n = __android_log_print(ANDROID_LOG_WARN, "t", "%s", big.c_str());
  EXPECT_EQ(n, 5000);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The 1024-byte format buffer leaves room for 1023 characters and the terminator, while the
  // return value still counts all 5000.
  EXPECT_EQ(lines[0].text.size(), 1023u);
}

}  // namespace
