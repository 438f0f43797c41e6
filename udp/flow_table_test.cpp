#include "udp/flow_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>

#include "log/log_capture.h"
#include "log/rate_limit.h"
#include "packet/packet.h"
#include "packet/packet6.h"
#include "tests/support/counters.h"
#include "tests/support/descriptors.h"
#include "tests/support/heap.h"
#include "tests/support/java_host.h"
#include "tests/support/log_lines.h"
#include "tests/support/loops.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/relay_run.h"
#include "tests/support/sockets.h"
#include "tests/support/sockets6.h"
#include "udp/udp_config.h"

using namespace kpxtest;

namespace {

struct Tuple {
  uint32_t src;
  uint16_t srcPort;
  uint32_t dst;
  uint16_t dstPort;
};

constexpr Tuple BASE{ip(10, 1, 2, 3), 40000, PEER_ADDRESS, 7000};

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

std::string deletedLine(const UDPCacheEntry* flow, int fd) {
  char text[64];
  std::snprintf(text, sizeof text, "DELETED %p = %d", static_cast<const void*>(flow), fd);
  return text;
}

class FlowTable : public ::testing::Test {
 protected:
  // Each test's lines, whatever the tests before it wrote in the same second.
  void SetUp() override { LogRateLimiter::resetAll(); }

  TestRelayRun relay;

  UDPCacheEntry* lookup(const Tuple& t) {
    Bytes packet = udpPacket(t.src, t.srcPort, t.dst, t.dstPort, payloadOf(4));
    Packet view(packet.data(), static_cast<unsigned int>(packet.size()));
    return addOrRetrieveEntry(view);
  }
  // The flow of an IPv6 datagram from the application's address to dst, made or found.
  UDPCacheEntry* lookup6(uint16_t srcPort, const Ipv6Address& dst, uint16_t dstPort) {
    Bytes packet = udp6Packet(APP_ADDRESS6, srcPort, dst, dstPort, payloadOf(4));
    Packet6 view(packet.data(), static_cast<unsigned int>(packet.size()));
    return addOrRetrieveEntry(view);
  }
  UDPCacheEntry* echo(uint32_t dst, uint16_t id, uint16_t sequence) {
    Bytes packet = icmpEcho(BASE.src, dst, id, sequence, 16);
    Packet view(packet.data(), static_cast<unsigned int>(packet.size()));
    return addOrRetrieveEntry(view);
  }
  // A flow of its own source port, with a real socket.
  UDPCacheEntry* flowWithSocket(uint16_t srcPort, uint16_t dstPort = BASE.dstPort) {
    UDPCacheEntry* flow = lookup({BASE.src, srcPort, BASE.dst, dstPort});
    flow->socketFd = socket(AF_INET, SOCK_DGRAM, 0);
    return flow;
  }
  std::vector<UDPCacheEntry*> list() const {
    std::vector<UDPCacheEntry*> out;
    for (UDPCacheEntry* f = newestFlow(); f != nullptr; f = f->nextEntry) out.push_back(f);
    return out;
  }

  kpxlog::Capture capture;
};

TEST_F(FlowTable, NewFlowHoldsTheTupleNoSocketAndTheTimeOfCreation) {
  const int64_t before = udpNowMs();
  UDPCacheEntry* flow = lookup(BASE);
  const int64_t after = udpNowMs();
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->srcIP, BASE.src);
  EXPECT_EQ(flow->srcPort, BASE.srcPort);
  EXPECT_EQ(flow->dstIP, BASE.dst);
  EXPECT_EQ(flow->dstPort, BASE.dstPort);
  EXPECT_EQ(flow->protocol, 17);
  EXPECT_EQ(flow->socketFd, -1);
  EXPECT_GE(flow->lastActivity, before);
  EXPECT_LE(flow->lastActivity, after);
  EXPECT_EQ(newestFlow(), flow);
  EXPECT_EQ(flow->nextEntry, nullptr);
  EXPECT_EQ(flowCount(), 1);
  EXPECT_TRUE(relayLog.lines().empty());
}

TEST_F(FlowTable, SameTupleFindsTheFlowAndRefreshesIt) {
  UDPCacheEntry* first = lookup(BASE);
  first->lastActivity -= 7000;
  UDPCacheEntry* again = lookup(BASE);
  EXPECT_EQ(again, first);
  EXPECT_GE(again->lastActivity, udpNowMs() - 1000);
  EXPECT_EQ(flowCount(), 1);
}

TEST_F(FlowTable, EachFieldOfTheTupleMakesAFlowOfItsOwnMostRecentlyActiveFirst) {
  const Tuple variants[] = {
      {BASE.src + 1, BASE.srcPort, BASE.dst, BASE.dstPort},
      {BASE.src, uint16_t(BASE.srcPort + 1), BASE.dst, BASE.dstPort},
      {BASE.src, BASE.srcPort, BASE.dst + 1, BASE.dstPort},
      {BASE.src, BASE.srcPort, BASE.dst, uint16_t(BASE.dstPort + 1)},
  };
  UDPCacheEntry* base = lookup(BASE);
  std::vector<UDPCacheEntry*> made{base};
  for (const Tuple& t : variants) {
    UDPCacheEntry* flow = lookup(t);
    EXPECT_EQ(std::count(made.begin(), made.end(), flow), 0);
    made.insert(made.begin(), flow);
  }
  EXPECT_EQ(list(), made);
  EXPECT_EQ(flowCount(), 5);
  // A lookup makes its flow the most recently active; the others keep their order.
  EXPECT_EQ(lookup(variants[1]), made[2]);
  EXPECT_EQ(flowCount(), 5);
  EXPECT_EQ(list(), (std::vector<UDPCacheEntry*>{made[2], made[0], made[1], made[3], made[4]}));
  EXPECT_EQ(lookup(BASE), base);
  EXPECT_EQ(list(), (std::vector<UDPCacheEntry*>{base, made[2], made[0], made[1], made[3]}));
  // The backward links mirror the forward ones.
  std::vector<UDPCacheEntry*> forward = list();
  for (size_t i = 0; i < forward.size(); ++i)
    EXPECT_EQ(forward[i]->prevEntry, i == 0 ? nullptr : forward[i - 1]) << i;
}

// An echo request's flow is keyed by protocol 1, the two addresses and the identifier (in
// srcPort, dstPort 0); a UDP datagram of the same numbers is another flow.
TEST_F(FlowTable, EchoFlowsAreKeyedByTheirIdentifierApartFromUdpFlows) {
  constexpr uint16_t ID = 0x1234;
  UDPCacheEntry* first = echo(BASE.dst, ID, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->protocol, 1);
  EXPECT_EQ(first->srcIP, BASE.src);
  EXPECT_EQ(first->dstIP, BASE.dst);
  EXPECT_EQ(first->srcPort, ID);
  EXPECT_EQ(first->dstPort, 0);
  EXPECT_EQ(first->socketFd, -1);
  struct Case {
    const char* name;
    bool udp;  // a UDP datagram from port id to port 0 instead of an echo request
    uint32_t dst;
    uint16_t id;
    uint16_t sequence;
    bool sameFlow;
  };
  const Case cases[] = {
      {"the next sequence number", false, BASE.dst, ID, 2, true},
      {"another identifier", false, BASE.dst, ID + 1, 1, false},
      {"another destination", false, BASE.dst + 1, ID, 1, false},
      {"a UDP datagram of the same numbers", true, BASE.dst, ID, 0, false},
  };
  std::vector<UDPCacheEntry*> made{first};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UDPCacheEntry* flow =
        c.udp ? lookup({BASE.src, c.id, c.dst, 0}) : echo(c.dst, c.id, c.sequence);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow == first, c.sameFlow);
    EXPECT_EQ(flow->protocol, c.udp ? 17 : 1);
    if (!c.sameFlow) {
      EXPECT_EQ(std::count(made.begin(), made.end(), flow), 0);
      made.push_back(flow);
    }
    EXPECT_EQ(newestFlow(), flow);
  }
  EXPECT_EQ(flowCount(), 4);
  // Without the UDP flow of the same numbers, the echo flow is still found.
  deleteCacheEntry(made.back());
  EXPECT_EQ(echo(BASE.dst, ID, 3), first);
  EXPECT_EQ(flowCount(), 3);
}

TEST_F(FlowTable, DeleteAtHeadMiddleAndEnd) {
  struct Case {
    const char* name;
    int victim;    // index in the list, newest first
    int returned;  // index of the record returned, -1 for null
  };
  const Case cases[] = {{"head", 0, 1}, {"middle", 1, 2}, {"end", 2, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closeSockets();
    lookup({BASE.src, 1, BASE.dst, BASE.dstPort});
    lookup({BASE.src, 2, BASE.dst, BASE.dstPort});
    lookup({BASE.src, 3, BASE.dst, BASE.dstPort});
    std::vector<UDPCacheEntry*> before = list();
    UDPCacheEntry* victim = before[c.victim];
    victim->socketFd = 100 + c.victim;
    kpxlog_capture_begin();
    UDPCacheEntry* next = deleteCacheEntry(victim);
    EXPECT_EQ(next, c.returned < 0 ? nullptr : before[c.returned]);
    before.erase(before.begin() + c.victim);
    EXPECT_EQ(list(), before);
    EXPECT_EQ(flowCount(), 2);
    EXPECT_EQ(relayLog.lines(), std::vector<std::string>{deletedLine(victim, 100 + c.victim)});
  }
}

TEST_F(FlowTable, DeleteOfTheOnlyRecordEmptiesTheTable) {
  UDPCacheEntry* flow = lookup(BASE);
  EXPECT_EQ(deleteCacheEntry(flow), nullptr);
  EXPECT_EQ(newestFlow(), nullptr);
  EXPECT_EQ(flowCount(), 0);
}

TEST_F(FlowTable, DeleteOfAStrangerOrOnAnEmptyTableChangesNothing) {
  UDPCacheEntry stranger{};
  EXPECT_EQ(deleteCacheEntry(&stranger), nullptr);
  EXPECT_EQ(flowCount(), 0);
  lookup(BASE);
  lookup({BASE.src, 9, BASE.dst, BASE.dstPort});
  std::vector<UDPCacheEntry*> before = list();
  EXPECT_EQ(deleteCacheEntry(&stranger), nullptr);
  EXPECT_EQ(list(), before);
  EXPECT_EQ(flowCount(), 2);
  EXPECT_TRUE(relayLog.lines().empty());
}

TEST_F(FlowTable, CloseSocketsOnAnEmptyTableWritesItsFirstLineOnly) {
  closeSockets();
  EXPECT_EQ(relayLog.lines(), std::vector<std::string>{"Closing all remote UDP sockets:"});
  EXPECT_EQ(flowCount(), 0);
}

TEST_F(FlowTable, CloseSocketsClosesAndFreesEveryFlowNewestFirst) {
  int fds[3];
  for (int i = 0; i < 3; ++i) fds[i] = flowWithSocket(uint16_t(1 + i))->socketFd;
  closeSockets();
  std::vector<std::string> expected{"Closing all remote UDP sockets:"};
  for (int i = 2; i >= 0; --i) expected.push_back("    [" + std::to_string(fds[i]) + "]");
  EXPECT_EQ(relayLog.lines(), expected);
  for (int fd : fds) EXPECT_FALSE(isOpen(fd)) << fd;
  EXPECT_EQ(newestFlow(), nullptr);
  EXPECT_EQ(flowCount(), 0);
}

// A flow is closed once idle for longer than its kind's timeout, in milliseconds of the
// monotonic clock: 10 s for DNS and echo flows, 120 s for the others by default. The cases
// run oldest first, and so do the closes.
TEST_F(FlowTable, GarbageCollectionExpiresFlowsIdleForLongerThanTheirKindsTimeout) {
  enum Kind { kOther, kDns, kEcho };
  struct Case {
    const char* name;
    Kind kind;
    int64_t ageMs;  // since the last activity
    bool kept;
  };
  const Case cases[] = {{"other, an hour", kOther, 3600000, false},
                        {"other, 120.001 s", kOther, 120001, false},
                        {"other, exactly 120 s", kOther, 120000, true},
                        {"other, 11 s", kOther, 11000, true},
                        {"echo, 10.5 s", kEcho, 10500, false},
                        {"DNS, 10.001 s", kDns, 10001, false},
                        {"DNS, exactly 10 s", kDns, 10000, true},
                        {"echo, exactly 10 s", kEcho, 10000, true},
                        {"other, fresh", kOther, 0, true}};
  const int64_t now = udpNowMs();
  std::vector<std::pair<const Case*, int>> fds;
  uint16_t port = 1;
  for (const Case& c : cases) {
    UDPCacheEntry* flow = c.kind == kEcho ? echo(BASE.dst, port++, 1)
                                          : flowWithSocket(port++, c.kind == kDns ? 53 : 7000);
    if (c.kind == kEcho) flow->socketFd = socket(AF_INET, SOCK_DGRAM, 0);
    flow->lastActivity = now - c.ageMs;
    EXPECT_EQ(flowIdleTimeoutMs(*flow), c.kind == kOther ? 120000 : 10000) << c.name;
    fds.emplace_back(&c, flow->socketFd);
  }
  collectGarbage(now);

  std::vector<std::string> expected{" -- GARBAGE COLLECTION STARTED (size=9) --"};
  int kept = 0;
  for (auto& [c, fd] : fds) {  // oldest first
    if (c->kept)
      ++kept;
    else
      expected.push_back(" -- CLOSED [" + std::to_string(fd) + "] --");
  }
  std::vector<std::string> lines;
  for (auto& line : relayLog.lines())
    if (line.rfind("DELETED", 0) != 0) lines.push_back(line);
  expected.push_back(" -- GARBAGE COLLECTION DONE (size=" + std::to_string(kept) + ") --");
  EXPECT_EQ(lines, expected);
  for (auto& [c, fd] : fds) EXPECT_EQ(isOpen(fd), c->kept) << c->name;
  EXPECT_EQ(flowCount(), kept);
  for (UDPCacheEntry* f : list()) EXPECT_TRUE(isOpen(f->socketFd));
}

TEST_F(FlowTable, GarbageCollectionDropsAFlowWhoseSocketWasClosedElsewhere) {
  UDPCacheEntry* healthy = flowWithSocket(1);
  UDPCacheEntry* closedFd = flowWithSocket(2);
  UDPCacheEntry* reusedFd = flowWithSocket(3);
  const int healthyFd = healthy->socketFd, gone = closedFd->socketFd, reused = reusedFd->socketFd;
  close(gone);
  // Another file now holds the number: it must not be closed by the collection.
  int devNull = open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(devNull, reused), reused);
  close(devNull);
  Counters{};

  collectGarbage();

  EXPECT_EQ(relayLog.count("UDP SOCKET " + std::to_string(gone) + " BECAME INVALID"), 1u);
  EXPECT_EQ(relayLog.count("UDP SOCKET " + std::to_string(reused) + " BECAME INVALID"), 1u);
  Counters counted;
  EXPECT_EQ(counted.at(ErrorStorage::ERR_UDP_SOCKET_INVALID, EBADF), 1u);
  EXPECT_EQ(counted.at(ErrorStorage::ERR_UDP_SOCKET_INVALID, ENOTSOCK), 1u);
  EXPECT_EQ(counted.row(ErrorStorage::ERR_UDP_SOCKET_INVALID), 2u);
  EXPECT_TRUE(isOpen(reused));
  EXPECT_EQ(list(), std::vector<UDPCacheEntry*>{healthy});
  EXPECT_TRUE(isOpen(healthyFd));
  close(reused);
}

// Keys that differ in few bits, high or low, of one field (what an app that wants one
// bucket would send) spread over the buckets as random keys would, for every seed: the
// fullest bucket of a full table holds a handful of flows, never a crowd. With 256 flows in
// 512 buckets, or 1024 in 2048, a random hash fills a bucket with more than 10 once in
// millions of tables.
TEST_F(FlowTable, KeysThatDifferInFewBitsSpreadOverTheBucketsForEverySeed) {
  constexpr int SEEDS = 200;
  constexpr int MOST_PER_BUCKET = 10;
  auto v4 = [](int count, auto tuple) {
    std::vector<Bytes> packets;
    for (int i = 0; i < count; ++i) {
      const Tuple t = tuple(uint32_t(i));
      packets.push_back(udpPacket(t.src, t.srcPort, t.dst, t.dstPort, payloadOf(4)));
    }
    return packets;
  };
  auto v6 = [](int count, auto destination) {
    std::vector<Bytes> packets;
    for (int i = 0; i < count; ++i)
      packets.push_back(udp6Packet(APP_ADDRESS6, BASE.srcPort, destination(uint32_t(i)),
                                   BASE.dstPort, payloadOf(4)));
    return packets;
  };
  // The destination with byte at bit positions flipped by the bits of i.
  auto flipped6 = [](uint32_t i, std::initializer_list<int> bits) {
    Ipv6Address a = PEER_ADDRESS6;
    int k = 0;
    for (int bit : bits)
      if ((i >> k++) & 1) a.bytes[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
    return a;
  };
  const struct {
    const char* name;
    int cap;
    std::vector<Bytes> packets;
  } cases[] = {
      {"source ports, high bits", 256,
       v4(256,
          [](uint32_t i) {
            return Tuple{BASE.src, uint16_t(i << 8), BASE.dst, BASE.dstPort};
          })},
      {"source ports, high bits, default cap", DEFAULT_MAX_FLOWS,
       v4(1024,
          [](uint32_t i) {
            return Tuple{BASE.src, uint16_t(i << 6), BASE.dst, BASE.dstPort};
          })},
      {"source ports, low bits", 256,
       v4(256,
          [](uint32_t i) {
            return Tuple{BASE.src, uint16_t(i), BASE.dst, BASE.dstPort};
          })},
      {"destination ports, high bits", 256,
       v4(256,
          [](uint32_t i) {
            return Tuple{BASE.src, BASE.srcPort, BASE.dst, uint16_t(i << 8)};
          })},
      {"destination addresses, high bits", 256,
       v4(256,
          [](uint32_t i) {
            return Tuple{BASE.src, BASE.srcPort, BASE.dst ^ (i << 24), BASE.dstPort};
          })},
      {"destination addresses, low bits", DEFAULT_MAX_FLOWS,
       v4(1024,
          [](uint32_t i) {
            return Tuple{BASE.src, BASE.srcPort, BASE.dst + i, BASE.dstPort};
          })},
      {"both ports, high bits", 256,
       v4(256,
          [](uint32_t i) {
            return Tuple{BASE.src, uint16_t((i & 0xF0) << 8), BASE.dst, uint16_t((i & 0x0F) << 12)};
          })},
      {"IPv6 destinations, high bits of the last word", 256,
       v6(256,
          [&](uint32_t i) {
            return flipped6(i, {96, 97, 98, 99, 100, 101, 102, 103});
          })},
      {"IPv6 destinations, the top bit of each word", 256,
       v6(256,
          [&](uint32_t i) {
            return flipped6(i, {0, 32, 64, 96, 1, 33, 65, 97});
          })},
      {"IPv6 destinations, low bits", 256,
       v6(256,
          [&](uint32_t i) {
            return flipped6(i, {127, 126, 125, 124, 123, 122, 121, 120});
          })},
  };
  for (const auto& c : cases) {
    int worst = 0, seedsOver = 0;
    for (int seed = 0; seed < SEEDS; ++seed) {
      ASSERT_TRUE(openFlowTable(RelayLimits{c.cap, 10000, 10000}));
      for (const Bytes& packet : c.packets) {
        Bytes copy = packet;
        if ((copy[0] >> 4) == 6) {
          Packet6 view(copy.data(), static_cast<unsigned int>(copy.size()));
          ASSERT_NE(addOrRetrieveEntry(view), nullptr);
        } else {
          Packet view(copy.data(), static_cast<unsigned int>(copy.size()));
          ASSERT_NE(addOrRetrieveEntry(view), nullptr);
        }
      }
      ASSERT_EQ(flowCount(), c.cap) << c.name << ": every key a flow of its own";
      const int longest = longestBucketLength();
      worst = std::max(worst, longest);
      seedsOver += longest > MOST_PER_BUCKET;
    }
    EXPECT_EQ(seedsOver, 0) << c.name << ": tables with a bucket of more than " << MOST_PER_BUCKET
                            << " flows, of " << SEEDS << "; the fullest held " << worst;
  }
}

// A flood of new flows at a full table, the expiry of a full table and its FLUSH write a
// few lines a second at each site, never one per flow, while every eviction is counted.
TEST_F(FlowTable, LinesThatFlowsCauseAreRateLimitedAndCountsStayExact) {
  constexpr int CAP = 16, FLOOD = 5000;
  const auto tupleOf = [](int i) {
    return Tuple{BASE.src, uint16_t(1000 + i), BASE.dst, BASE.dstPort};
  };
  const auto fill = [&](int count) {
    for (int i = 0; i < count; ++i)
      if (lookup(tupleOf(i)) == nullptr) return false;
    return true;
  };
  const struct {
    const char* name;
    int cap;
    std::function<void()> flood;
    std::vector<std::string> sites;  // the lines' beginnings
  } cases[] = {
      {"new flows at a full table",
       CAP,
       [&] { ASSERT_TRUE(fill(FLOOD)); },
       {"UDP FLOW [", "DELETED "}},
      {"every flow expired",
       FLOOD,
       [&] {
         ASSERT_TRUE(fill(FLOOD));
         const int64_t now = udpNowMs();
         for (UDPCacheEntry* f = newestFlow(); f != nullptr; f = f->nextEntry)
           f->lastActivity = now - 20000;
         collectGarbage(now);
         ASSERT_EQ(flowCount(), 0);
       },
       {" -- CLOSED [", "DELETED "}},
      {"every flow flushed",
       FLOOD,
       [&] {
         ASSERT_TRUE(fill(FLOOD));
         closeSockets();
       },
       {"    ["}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(openFlowTable(RelayLimits{c.cap, 10000, 10000}));
    kpxlog_capture_begin();  // the case's lines only
    LogRateLimiter::resetAll();
    Counters{};
    const auto start = std::chrono::steady_clock::now();
    c.flood();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // One burst in each second that the flood touched.
    const size_t most = LogRateLimiter::BURST * size_t(seconds.count() + 2);
    const std::vector<std::string> lines = relayLog.lines();
    for (const std::string& site : c.sites) {
      const size_t written = size_t(std::count_if(
          lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(site, 0) == 0; }));
      EXPECT_GT(written, 0u) << c.name << ": " << site;
      EXPECT_LE(written, most) << c.name << ": " << site;
    }
    const uint32_t evicted = c.cap < FLOOD ? uint32_t(FLOOD - c.cap) : 0u;
    EXPECT_EQ(
        Counters().mismatches(
            evicted == 0 ? std::vector<Cell>{}
                         : std::vector<Cell>{{ErrorStorage::ERR_UDP_FLOW_EVICTED, 0, evicted}}),
        "")
        << c.name;
  }
}

// IPv4 and IPv6 flows share the pool, the cap, the order of activity and the idle rule: the
// least recently active flow is evicted whatever its family, a record freed by one family
// serves the other, and every flow keeps being found by its own key.
TEST_F(FlowTable, FlowsOfBothFamiliesShareTheCapEvictionAndIdleCollection) {
  ASSERT_TRUE(openFlowTable(RelayLimits{4, 10000, 10000}));
  Ipv6Address otherDst = PEER_ADDRESS6;
  otherDst.bytes[0] ^= 0x40;  // differs in its first word only
  struct Made {
    const char* name;
    UDPCacheEntry* flow;
  };
  std::vector<Made> made = {{"v4", lookup(BASE)},
                            {"v6", lookup6(BASE.srcPort, PEER_ADDRESS6, BASE.dstPort)},
                            {"v6 other destination", lookup6(BASE.srcPort, otherDst, BASE.dstPort)},
                            {"v4 other port", lookup({BASE.src, 2, BASE.dst, BASE.dstPort})}};
  for (const Made& m : made) {
    ASSERT_NE(m.flow, nullptr) << m.name;
    m.flow->socketFd = socket(AF_INET, SOCK_DGRAM, 0);
  }
  EXPECT_EQ(flowCount(), 4);
  EXPECT_EQ(made[1].flow->ipVersion, 6);
  EXPECT_EQ(made[2].flow->ipVersion, 6);
  EXPECT_EQ(text6(flowAddresses6(*made[2].flow)->dst), text6(otherDst));
  // Each key finds its own flow again, the IPv4 one of the same ports included.
  EXPECT_EQ(lookup(BASE), made[0].flow);
  EXPECT_EQ(lookup6(BASE.srcPort, PEER_ADDRESS6, BASE.dstPort), made[1].flow);

  // Full: the least recently active flow (the v6 one to otherDst, untouched since) makes
  // room, and its record now holds the new flow's addresses.
  Counters{};
  const int victimFd = made[2].flow->socketFd;
  Ipv6Address newDst = PEER_ADDRESS6;
  newDst.bytes[15] ^= 0x01;
  UDPCacheEntry* newest = lookup6(9, newDst, BASE.dstPort);
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_UDP_FLOW_EVICTED, 0, 1}}), "");
  EXPECT_FALSE(isOpen(victimFd));
  EXPECT_EQ(newest, made[2].flow) << "the freed record serves the new flow";
  EXPECT_EQ(text6(flowAddresses6(*newest)->dst), text6(newDst));
  EXPECT_EQ(flowCount(), 4);
  newest->socketFd = socket(AF_INET, SOCK_DGRAM, 0);
  // The evicted key is a new flow again, now in place of the oldest, the v4 one of port 2.
  const int oldestFd = made[3].flow->socketFd;
  UDPCacheEntry* again = lookup6(BASE.srcPort, otherDst, BASE.dstPort);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->socketFd, -1);
  EXPECT_FALSE(isOpen(oldestFd));
  again->socketFd = socket(AF_INET, SOCK_DGRAM, 0);

  // Idle collection closes the idle flows of both families, oldest first: here the two
  // least recently active, one of each.
  const std::vector<UDPCacheEntry*> order = list();
  ASSERT_EQ(order, (std::vector<UDPCacheEntry*>{again, newest, made[1].flow, made[0].flow}));
  const int64_t now = udpNowMs();
  for (size_t i = 0; i < order.size(); ++i)
    order[i]->lastActivity = now - (i < 2 ? 0 : int64_t(10000 + i));
  const int idle6 = made[1].flow->socketFd, idle4 = made[0].flow->socketFd;
  collectGarbage(now);
  EXPECT_FALSE(isOpen(idle6));
  EXPECT_FALSE(isOpen(idle4));
  EXPECT_EQ(list(), (std::vector<UDPCacheEntry*>{again, newest}));
  EXPECT_EQ(lookup6(9, newDst, BASE.dstPort), newest);
  EXPECT_EQ(lookup6(BASE.srcPort, otherDst, BASE.dstPort), again);
}

}  // namespace
