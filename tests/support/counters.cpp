#include "tests/support/counters.h"

namespace kpxtest {

Counters::Counters() : cells(ErrorStorage::kCounters) {
  ErrorStorage::getAndResetCounters(cells.data());
}

uint32_t Counters::at(ErrorStorage::ErrorType type, int detail) const {
  return cells[type * 256 + (detail & 0xFF)];
}

uint32_t Counters::row(ErrorStorage::ErrorType type) const {
  uint32_t sum = 0;
  for (int d = 0; d < 256; ++d) sum += cells[type * 256 + d];
  return sum;
}

uint64_t Counters::total() const {
  uint64_t sum = 0;
  for (unsigned int c : cells) sum += c;
  return sum;
}

std::string Counters::mismatches(const std::vector<Cell>& expected) const {
  std::vector<unsigned int> want(cells.size(), 0);
  for (const Cell& c : expected) want[(c.type << 8) | (c.detail & 0xFF)] = c.count;
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (cells[i] == want[i]) continue;
    out += "type " + std::to_string(i >> 8) + " detail " + std::to_string(i & 0xFF) + ": " +
           std::to_string(cells[i]) + ", expected " + std::to_string(want[i]) + "\n";
  }
  return out;
}

}  // namespace kpxtest
