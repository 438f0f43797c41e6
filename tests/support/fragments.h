// IPv4 and IPv6 fragments cut from whole packets of tests/support, as a sending kernel cuts
// them, for the reassembler's tests and the TUN loop's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/packets.h"

namespace kpxtest {

// Bytes [offset, offset + length) of the whole packet's payload as one fragment (offset a
// multiple of 8). IPv4: the whole's header, options included, with the fragment's total
// length, the identification `id` (its low 16 bits), more-fragments and the offset, and its
// header checksum right. IPv6: the whole's fixed header with next header 44 and the
// fragment's payload length, then a Fragment header that carries the whole's next header,
// the offset, more-fragments and `id`.
Bytes fragmentOf(const Bytes& whole, size_t offset, size_t length, bool more, uint32_t id);

// The whole packet's payload cut into fragments of `size` bytes (a multiple of 8) but the
// last, in order.
std::vector<Bytes> fragmentsOf(const Bytes& whole, size_t size, uint32_t id);

}  // namespace kpxtest
