// The library's counter matrix as tests see it: one pull, which resets every cell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error_storage.h"

namespace kpxtest {

struct Cell {
  ErrorStorage::ErrorType type;
  int detail;
  unsigned int count;
};

// The counter matrix pulled (and so reset) at construction.
struct Counters {
  Counters();
  uint32_t at(ErrorStorage::ErrorType type, int detail) const;
  uint32_t row(ErrorStorage::ErrorType type) const;  // sum over every detail
  uint64_t total() const;
  // Every cell that differs from expected, where every cell not listed is expected to be 0,
  // one "type T detail D: N, expected M" line each; "" when all agree.
  std::string mismatches(const std::vector<Cell>& expected) const;
  std::vector<unsigned int> cells;
};

}  // namespace kpxtest
