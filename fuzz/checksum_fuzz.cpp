// The wide-word checksum and every vector loop of the machine against the plain 16-bit loop
// on arbitrary bytes, whole and cut into ranges; and the update of a checksum field from changed
// words against a full pass. Each range lies at the very end of an allocation of exactly its length
// and at an offset taken from the input, so ASan reports any load past its last byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "packet/checksum.h"

namespace {

// The bytes of one range placed so that they end where the allocation ends.
class ExactCopy {
 public:
  ExactCopy(const uint8_t* data, size_t size, unsigned int slack)
      : m_storage(new unsigned char[slack + size]), m_data(m_storage.get() + slack) {
    if (size) std::memcpy(m_data, data, size);
  }
  const unsigned char* data() const { return m_data; }

 private:
  std::unique_ptr<unsigned char[]> m_storage;
  unsigned char* m_data;
};

void check(bool condition) {
  if (!condition) std::abort();
}

// The ranges summed by every vector loop that this machine runs give want.
void checkVectorLoops(unsigned short want, const kpx::ChecksumRange* ranges, unsigned int count) {
  for (kpx::ChecksumLoop loop :
       {kpx::ChecksumLoop::kSse2, kpx::ChecksumLoop::kAvx2, kpx::ChecksumLoop::kNeon})
    if (kpx::checksumLoopAvailable(loop)) check(kpx::checksumWithLoop(loop, ranges, count) == want);
}

// The plain RFC 1071 sum of big-endian words, as the checksum fields hold it on the wire.
uint16_t networkChecksum(const unsigned char* p, unsigned int length) {
  uint32_t sum = 0;
  for (unsigned int i = 0; i + 1 < length; i += 2) {
    sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    sum = (sum & 0xFFFFu) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

// The bytes (at least 4, cut to an even length) get their checksum in their first two bytes;
// then the words from the middle on are replaced by the input's words read from its end, and
// the field updated from them must be what a full pass stores.
void checkUpdate(const uint8_t* bytes, unsigned int length) {
  length &= ~1u;
  if (length < 4) return;
  std::vector<unsigned char> p(bytes, bytes + length);
  const auto fullPass = [&p, length] {
    p[0] = p[1] = 0;
    const uint16_t sum = networkChecksum(p.data(), length);
    p[0] = static_cast<unsigned char>(sum >> 8);
    p[1] = static_cast<unsigned char>(sum);
  };
  fullPass();
  const unsigned int at = (length / 2) & ~1u;
  const std::vector<unsigned char> before(p.begin() + at, p.end());
  for (unsigned int i = at; i < length; i += 2) {
    p[i] = bytes[length - 2 - (i - at)];
    p[i + 1] = bytes[length - 1 - (i - at)];
  }
  // Over bytes that are all zero a full pass stores 0xFFFF where the update keeps 0: never
  // the case of a packet, whose pseudo-header holds its protocol.
  if (std::all_of(p.begin() + 2, p.end(), [](unsigned char b) { return b == 0; })) return;
  unsigned char field[2] = {p[0], p[1]};
  kpx::updateChecksum(field, before.data(), p.data() + at, length - at);
  fullPass();
  check(field[0] == p[0] && field[1] == p[1]);
}

}  // namespace

// Byte 0: the start offset (low 3 bits) and the number of cuts (next 2 bits); the next
// bytes give the cut points; the rest is summed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size == 0) return 0;
  const unsigned int offset = input[0] & 7u;
  const unsigned int cuts = (input[0] >> 3) & 3u;
  if (size < 1 + 2 * cuts) return 0;
  const uint8_t* bytes = input + 1 + 2 * cuts;
  const unsigned int length = static_cast<unsigned int>(size - 1 - 2 * cuts);

  ExactCopy whole(bytes, length, offset);
  const unsigned short want = kpx::checksumReference(bytes, length);
  const kpx::ChecksumRange range{whole.data(), length};
  check(kpx::checksum(whole.data(), length) == want);
  check(kpx::checksumWords32(&range, 1) == want);
  check(kpx::checksumWords64(&range, 1) == want);
  checkVectorLoops(want, &range, 1);

  // Cut points from the input, at even lengths, each piece in its own allocation.
  std::vector<std::unique_ptr<ExactCopy>> pieces;
  std::vector<kpx::ChecksumRange> ranges;
  unsigned int start = 0;
  for (unsigned int k = 0; k <= cuts; ++k) {
    unsigned int end = length;
    if (k < cuts) {
      const unsigned int at = (input[1 + 2 * k] << 8) | input[2 + 2 * k];
      end = start + ((at % (length - start + 1)) & ~1u);
    }
    pieces.push_back(std::make_unique<ExactCopy>(bytes + start, end - start, offset ^ k));
    ranges.push_back({pieces.back()->data(), end - start});
    start = end;
  }
  const unsigned int count = static_cast<unsigned int>(ranges.size());
  check(kpx::checksum(ranges.data(), count) == want);
  check(kpx::checksumWords32(ranges.data(), count) == want);
  check(kpx::checksumWords64(ranges.data(), count) == want);
  checkVectorLoops(want, ranges.data(), count);
  checkUpdate(bytes, length);
  return 0;
}
