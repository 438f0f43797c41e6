// The process's descriptors for tests: listing them (also when none is left to open), and
// the limits and fillers that set up a shortage or descriptors above 1023.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace kpxtest {

// The open descriptors, ascending. The listing reads /proc/self/fd through a descriptor of
// its own, opened when the program loads and left out of the result, so it works when every
// other descriptor is taken (EMFILE). Safe from any thread.
std::vector<int> openDescriptors();
// What fd refers to, as /proc/self/fd shows it ("socket:[123]", a path), for failure
// messages; "?" when it cannot be read.
std::string describeDescriptor(int fd);
// The listing's own descriptor, which openDescriptors() leaves out.
int listingDescriptor();

// The lowest descriptor number that nothing holds (what the next open would get).
int lowestFreeDescriptor();
// A number that nothing holds, between 100 and 900: a wait on it gets POLLNVAL.
int unusedDescriptor();

// Sets the soft limit on descriptors for the life of the object, and restores it after.
// ok() is false, and nothing changed, when the hard limit does not allow it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool ok() const { return m_ok; }

 private:
  rlimit m_saved{};
  bool m_ok = false;
};

// No descriptor can be made while it lives: the soft limit stands at the lowest free number.
// Run nothing but the call under test meanwhile: sanitizer runtimes and the test framework
// need descriptors too.
class NoFreeDescriptor : public DescriptorLimit {
 public:
  NoFreeDescriptor() : DescriptorLimit(static_cast<rlim_t>(lowestFreeDescriptor())) {}
};

// Takes every free descriptor below `below` with copies of /dev/null, so that the next
// descriptor made is at least `below`; closes them when it goes.
class TakenDescriptors {
 public:
  explicit TakenDescriptors(int below);
  ~TakenDescriptors();
  TakenDescriptors(const TakenDescriptors&) = delete;
  TakenDescriptors& operator=(const TakenDescriptors&) = delete;
  bool ok() const { return m_ok; }

 private:
  std::vector<int> m_fds;
  bool m_ok = false;
};

}  // namespace kpxtest
