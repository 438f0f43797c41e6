#include "tests/support/fragments.h"

#include <algorithm>
#include <cstring>

namespace kpxtest {

namespace {

size_t headerOf(const Bytes& whole) {
  return (whole[0] >> 4) == 6 ? 40 : ipHeaderLength(whole);
}

}  // namespace

Bytes fragmentOf(const Bytes& whole, size_t offset, size_t length, bool more, uint32_t id) {
  const size_t h = headerOf(whole);
  const auto data = whole.begin() + static_cast<long>(h + offset);
  if ((whole[0] >> 4) == 6) {
    Bytes f(48 + length);
    std::memcpy(f.data(), whole.data(), 40);
    put16(f, 4, static_cast<uint16_t>(8 + length));
    f[6] = 44;
    f[40] = whole[6];
    f[41] = 0;
    put16(f, 42, static_cast<uint16_t>((offset / 8) << 3 | (more ? 1 : 0)));
    put32(f, 44, id);
    std::copy(data, data + static_cast<long>(length), f.begin() + 48);
    return f;
  }
  Bytes f(h + length);
  std::memcpy(f.data(), whole.data(), h);
  put16(f, 2, static_cast<uint16_t>(f.size()));
  put16(f, 4, static_cast<uint16_t>(id));
  put16(f, 6, static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
  std::copy(data, data + static_cast<long>(length), f.begin() + static_cast<long>(h));
  fixIpHeaderChecksum(f);
  return f;
}

std::vector<Bytes> fragmentsOf(const Bytes& whole, size_t size, uint32_t id) {
  std::vector<Bytes> out;
  const size_t payload = whole.size() - headerOf(whole);
  for (size_t at = 0; at < payload; at += size) {
    const size_t length = std::min(size, payload - at);
    out.push_back(fragmentOf(whole, at, length, at + length < payload, id));
  }
  return out;
}

}  // namespace kpxtest
