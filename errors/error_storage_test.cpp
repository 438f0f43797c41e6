/*
 * Checks the counter matrix directly from C++: how a cell is chosen, what an addition returns, how
 * counts wrap, and that a pull takes everything and leaves zeros. Tests share the static matrix,
 * so the fixture drains it first, and expected positions are computed as type * 256 + detail. The
 * last test pulls while two threads count, to show that no increment is lost or seen twice.
 */
#include "errors/error_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Cells = std::vector<unsigned int>;

// Reading also resets: a caller needing several cells of one pull has to keep the returned vector,
// as a second call finds zeros.
Cells pull() {
  Cells cells(ErrorStorage::getNumOfCounters());
  ErrorStorage::getAndResetCounters(cells.data());
  return cells;
}

class ErrorStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { pull(); }
};

TEST_F(ErrorStorageTest, MatrixIs64By256) {
  EXPECT_EQ(ErrorStorage::getNumOfCounters(), 16384);
}

TEST_F(ErrorStorageTest, ReturnsThePreviousCountAndAPullRestartsIt) {
  for (uint32_t i = 0; i < 12; ++i)
    EXPECT_EQ(ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_SELECT, 4), i);
  Cells cells = pull();
  EXPECT_EQ(cells[8 * 256 + 4], 12u);
  EXPECT_EQ(ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_SELECT, 4), 0u);
}

// The limit is compared with the count before the increment. Calls 1 to 11 return 0 to 10 and
// continue; call 12 returns 11, which exceeds 10.
TEST_F(ErrorStorageTest, TheTwelfthFailureIsTheFirstAboveTheLimit) {
  int failures = 0;
  uint32_t previous = 0;
  do {
    previous = ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_READ, 9);
    ++failures;
  } while (previous <= FAILURE_LIMIT);
  EXPECT_EQ(failures, 12);
}

struct CellCase {
  ErrorStorage::ErrorType type;
  int detail;
  int index;
};

TEST_F(ErrorStorageTest, CellIndexUsesTheLowBitsOfTypeAndDetail) {
  const CellCase cases[] = {
      {ErrorStorage::ERR_TUN_UDP_SEND, 300, 1 * 256 + 44},  // 300 mod 256
      {ErrorStorage::ERR_TUN_UDP_SEND, -1, 1 * 256 + 255},
      {ErrorStorage::ERR_INVALID_PACKET, 0, 12544},
      {ErrorStorage::ERR_UDP_CTRL_UNKNOWN, 0x46, 17 * 256 + 0x46},
      {static_cast<ErrorStorage::ErrorType>(64 + 5), 1, 5 * 256 + 1},  // type keeps 6 bits
  };
  for (const CellCase& c : cases) {
    ErrorStorage::incrementCounter(c.type, c.detail);
    // The pull also clears the cell, so each case starts from an empty matrix and exactly one cell
    // may be nonzero.
    Cells cells = pull();
    for (int i = 0; i < ErrorStorage::getNumOfCounters(); ++i)
      ASSERT_EQ(cells[i], i == c.index ? 1u : 0u) << "type " << c.type << " detail " << c.detail;
  }
}

TEST_F(ErrorStorageTest, TwoPullsWithoutFailuresGiveZeros) {
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SENDTO, 1);
  pull();
  Cells cells = pull();
  for (unsigned int v : cells) ASSERT_EQ(v, 0u);
}

TEST_F(ErrorStorageTest, CounterWrapsAtTwoToThe32) {
  const int index = ErrorStorage::ERR_UDP_SELECT * 256 + 7;
  ErrorStorage::m_counters[index] = 0xFFFFFFFFu;
  EXPECT_EQ(ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SELECT, 7), 0xFFFFFFFFu);
  EXPECT_EQ(pull()[index], 0u);
}

// Drops that the kernel reports in numbers land in their cell at once (type 27 at index
// 6912), wrapping like single increments.
TEST_F(ErrorStorageTest, AnAmountCountsAsThatManyIncrements) {
  EXPECT_EQ(ErrorStorage::addToCounter(ErrorStorage::ERR_UDP_CTRL_OVERFLOW, 0, 2743), 0u);
  EXPECT_EQ(ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_CTRL_OVERFLOW, 0), 2743u);
  // Adding 2^32 - 1 is the same as subtracting 1 modulo 2^32, so the cell goes from 2744 to 2743.
  EXPECT_EQ(ErrorStorage::addToCounter(ErrorStorage::ERR_UDP_CTRL_OVERFLOW, 0, 0xFFFFFFFFu), 2744u);
  EXPECT_EQ(pull()[6912], 2743u);
}

TEST_F(ErrorStorageTest, EveryIncrementLandsInExactlyOnePull) {
  constexpr int kPerThread = 20000;
  std::atomic<int> running{2};
  auto count = [&](ErrorStorage::ErrorType type) {
    for (int i = 0; i < kPerThread; ++i) ErrorStorage::incrementCounter(type, i % 3);
    // Comes after this thread's last increment, so the pulling loop runs until both threads have
    // finished counting.
    running.fetch_sub(1);
  };
  std::thread a(count, ErrorStorage::ERR_TUN_READ);
  std::thread b(count, ErrorStorage::ERR_UDP_SELECT);
  Cells sum(ErrorStorage::getNumOfCounters(), 0);
  auto add = [&] {
    Cells cells = pull();
    for (size_t i = 0; i < cells.size(); ++i) sum[i] += cells[i];
  };
  while (running.load() > 0) add();
  a.join();
  b.join();
  // Increments made after the loop's last pull are still in the matrix; without this pull the sums
  // could fall short.
  add();
  for (int d = 0; d < 3; ++d) {
    // 20000 is 3 * 6666 + 2, so details 0 and 1 are counted 6667 times and detail 2 is counted
    // 6666 times.
    const unsigned int expected = kPerThread / 3 + (d < kPerThread % 3 ? 1 : 0);
    EXPECT_EQ(sum[ErrorStorage::ERR_TUN_READ * 256 + d], expected);
    EXPECT_EQ(sum[ErrorStorage::ERR_UDP_SELECT * 256 + d], expected);
  }
}

}  // namespace
