// updateNativeCounters against the fake Java VM: the pull into a Java array, and the
// arrays that must not reset the matrix.
#include <gtest/gtest.h>

#include <vector>

#include "errors/error_storage.h"
#include "tests/support/fake_jni.h"

// Declared by hand, since the included headers do not declare the export. C linkage has to match
// the definition or the test does not link.
extern "C" void Java_com_kestrin_kpx_ErrorStorage_updateNativeCounters(JNIEnv*, jobject, jintArray);

namespace {

// 64 rows of 256 cells, written out rather than taken from kCounters, so a change of the matrix
// size fails here.
constexpr int N = 16384;

std::vector<unsigned int> pull() {
  std::vector<unsigned int> cells(N);
  ErrorStorage::getAndResetCounters(cells.data());
  return cells;
}

// The counters are static and outlive each test, so a pull before and after keeps one test's
// counts out of the next.
class UpdateNativeCountersTest : public ::testing::Test {
 protected:
  void SetUp() override { pull(); }
  void TearDown() override { pull(); }

  // Calls the export with an int[] of length elements, all -7 before the call.
  void updateInto(jsize length) {
    jvm.intArrayLength = length;
    jvm.intArray.assign(static_cast<size_t>(length), -7);
    Java_com_kestrin_kpx_ErrorStorage_updateNativeCounters(
        jvm.env(), nullptr, reinterpret_cast<jintArray>(jvm.localString("int[]")));
  }

  kpxtest::FakeJvm jvm;
};

TEST_F(UpdateNativeCountersTest, FillsTheFirst16384ElementsWithTheSameBits) {
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SENDTO, 101);
  // Set directly, because counting up to 2^31 is impractical. With the top bit set, the cell has
  // to arrive as the negative jint of the same bits.
  ErrorStorage::m_counters[ErrorStorage::ERR_UDP_SELECT * 256 + 4] = 0x80000000u;
  ErrorStorage::m_counters[ErrorStorage::ERR_TUN_READ * 256 + 9] = 0xFFFFFFFFu;
  updateInto(N + 2);
  ASSERT_TRUE(jvm.thrown.empty());
  std::vector<jint> expected(N + 2, 0);
  expected[20 * 256 + 101] = 1;
  // This is -2147483648; the literal 2147483648 does not fit an int, hence the subtraction.
  expected[23 * 256 + 4] = -2147483647 - 1;
  expected[9 * 256 + 9] = -1;
  expected[N] = -7;  // beyond the matrix: untouched
  expected[N + 1] = -7;
  EXPECT_EQ(jvm.intArray, expected);
  for (unsigned int v : pull()) ASSERT_EQ(v, 0u);
}

TEST_F(UpdateNativeCountersTest, ShortArrayIsRefusedBeforeTheMatrixIsTouched) {
  ErrorStorage::incrementCounter(ErrorStorage::ERR_TCP_UNKNOWN_FLOW, 0);
  for (jsize length : {0, 100, N - 1}) {
    SCOPED_TRACE(length);
    // Cleared each round, so that the size check below counts this call's exception alone.
    jvm.thrown.clear();
    jvm.pending.clear();
    updateInto(length);
    ASSERT_EQ(jvm.thrown.size(), 1u);
    EXPECT_EQ(jvm.thrown[0].cls, "java/lang/ArrayIndexOutOfBoundsException");
    EXPECT_EQ(jvm.intArray, std::vector<jint>(static_cast<size_t>(length), -7));
  }
  // Not cleared between rounds, so it covers all three refusals. The single count made before the
  // loop must also have survived them.
  EXPECT_TRUE(jvm.callsWhilePending.empty());
  EXPECT_EQ(pull()[5 * 256], 1u);
}

TEST_F(UpdateNativeCountersTest, NullArrayMakesNoJniCallAndKeepsTheCounts) {
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_PROTECT, 13);
  JNINativeInterface_ noFunctions{};  // any call through it would crash
  JNIEnv bare{&noFunctions};
  Java_com_kestrin_kpx_ErrorStorage_updateNativeCounters(&bare, nullptr, nullptr);
  EXPECT_EQ(pull()[13 * 256 + 13], 1u);
}

}  // namespace
