// The packet capture: the pcap layout, the ring, the writer's budget and drops, a pipe that
// nobody reads, and producers on many threads beside the writer.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture_ring.h"
#include "capture/capture_tap.h"
#include "capture/packet_capture.h"
#include "capture/pcap_format.h"
#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "common/tun_write.h"
#include "tests/support/counters.h"
#include "tests/support/loops.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/wait.h"

namespace {

using kpxtest::Bytes;
using kpxtest::Counters;
using kpxtest::ip;

constexpr uint32_t APP = ip(172, 21, 39, 91);
constexpr uint32_t SERVER = ip(198, 51, 100, 7);

template <class T>
T field(const Bytes& b, size_t at) {
  T value;
  std::memcpy(&value, b.data() + at, sizeof value);
  return value;
}

struct Record {
  uint32_t seconds, microseconds;
  Bytes packet;
};

// A pcap stream read back independently of the writer: the header's fields, every whole
// record, and whether the bytes ended on a record's end.
struct Pcap {
  bool headerOk = false;
  std::vector<Record> records;
  bool whole = false;
  uint64_t lostMarked = 0;  // the sum that the marker packets tell

  explicit Pcap(const Bytes& b) {
    if (b.size() < 24) return;
    headerOk = field<uint32_t>(b, 0) == 0xa1b2c3d4 && field<uint16_t>(b, 4) == 2 &&
               field<uint16_t>(b, 6) == 4 && field<uint32_t>(b, 16) == 65535 &&
               field<uint32_t>(b, 20) == 101;
    size_t at = 24;
    while (at + 16 <= b.size()) {
      const uint32_t included = field<uint32_t>(b, at + 8);
      if (field<uint32_t>(b, at + 12) != included || at + 16 + included > b.size()) break;
      Record r{field<uint32_t>(b, at), field<uint32_t>(b, at + 4),
               Bytes(b.begin() + at + 16, b.begin() + at + 16 + included)};
      at += 16 + included;
      if (r.packet.size() > 20 && r.packet[9] == LOST_MARKER_PROTOCOL) {
        unsigned long n = 0;
        const std::string text(r.packet.begin() + 20, r.packet.end());
        if (std::sscanf(text.c_str(), "kpx capture: %lu packets lost", &n) == 1) lostMarked += n;
        continue;
      }
      records.push_back(std::move(r));
    }
    whole = at == b.size();
  }
};

Bytes readAll(int fd) {
  Bytes all;
  unsigned char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return all;
    all.insert(all.end(), buffer, buffer + n);
  }
}

// A file of its own that the test reads back from the start.
struct TempFile {
  int fd = -1;
  TempFile() {
    char path[] = "/tmp/kpx-capture-XXXXXX";
    fd = ::mkstemp(path);
    ::unlink(path);
  }
  ~TempFile() { ::close(fd); }
  Bytes contents() const {
    ::lseek(fd, 0, SEEK_SET);
    return readAll(fd);
  }
};

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    ::close(read);
    ::close(write);
  }
};

// A stand-in for the TUN device: writeToTun writes into one end, the test drains the other.
struct FakeTun {
  int fds[2] = {-1, -1};
  FakeTun() {
    ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds);
    const int big = 4 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~FakeTun() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void drain() const {
    unsigned char buffer[65536];
    while (::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { Counters(); }
  void TearDown() override { stopPacketCapture(); }
};

Bytes udpTo(uint16_t port, size_t size, uint8_t seed = 1) {
  return kpxtest::udpPacket(SERVER, port, APP, 40000, kpxtest::payloadOf(size, seed));
}

// --- the format

TEST(PcapFormatTest, FileHeaderAndRecordHeaderLayout) {
  Bytes header(PCAP_FILE_HEADER_SIZE);
  putPcapFileHeader(header.data());
  EXPECT_EQ(field<uint32_t>(header, 0), 0xa1b2c3d4u);
  EXPECT_EQ(field<uint16_t>(header, 4), 2);
  EXPECT_EQ(field<uint16_t>(header, 6), 4);
  EXPECT_EQ(field<int32_t>(header, 8), 0);
  EXPECT_EQ(field<uint32_t>(header, 12), 0u);
  EXPECT_EQ(field<uint32_t>(header, 16), 65535u);
  EXPECT_EQ(field<uint32_t>(header, 20), 101u);  // LINKTYPE_RAW
  Bytes record(PCAP_RECORD_HEADER_SIZE);
  putPcapRecordHeader(record.data(), 1767225600, 999999, 1500);
  EXPECT_EQ(field<uint32_t>(record, 0), 1767225600u);
  EXPECT_EQ(field<uint32_t>(record, 4), 999999u);
  EXPECT_EQ(field<uint32_t>(record, 8), 1500u);
  EXPECT_EQ(field<uint32_t>(record, 12), 1500u);
}

TEST(PcapFormatTest, LostMarkerIsAValidIpv4PacketThatTellsTheCount) {
  for (uint32_t lost : {1u, 4294967295u}) {
    Bytes marker(LOST_MARKER_MAX);
    marker.resize(putLostMarker(marker.data(), lost));
    const std::string text = "kpx capture: " + std::to_string(lost) + " packets lost";
    ASSERT_EQ(marker.size(), 20 + text.size());
    EXPECT_EQ(kpxtest::get16(marker, 2), marker.size());
    EXPECT_EQ(marker[9], 253);
    EXPECT_EQ(kpxtest::get32(marker, 12), 0u);
    EXPECT_EQ(kpxtest::get32(marker, 16), 0u);
    EXPECT_TRUE(kpxtest::ipChecksumOk(marker));
    EXPECT_EQ(std::string(marker.begin() + 20, marker.end()), text);
  }
}

// --- the ring

TEST(CaptureRingTest, RecordsComeOutInOrderAcrossTheWrapWithTheirFields) {
  CaptureRing ring(256);
  ASSERT_TRUE(ring.ok());
  // Slots of 24 + 40 = 64 bytes, then of 24 + 100 -> 128: the second lap pads the ring's end.
  for (int round = 0; round < 20; ++round) {
    const Bytes a = kpxtest::payloadOf(40, static_cast<uint8_t>(round));
    const Bytes b = kpxtest::payloadOf(100, static_cast<uint8_t>(round + 50));
    CaptureRecordFields fields;
    fields.seconds = static_cast<uint32_t>(round);
    fields.source = 2;
    ASSERT_TRUE(ring.push(a.data(), 40, fields)) << round;
    ASSERT_TRUE(ring.push(b.data(), 100, fields)) << round;
    for (const Bytes* expected : {&a, &b}) {
      CaptureRecordView view;
      ASSERT_TRUE(ring.peek(&view)) << round;
      EXPECT_EQ(Bytes(view.packet, view.packet + view.length), *expected) << round;
      EXPECT_EQ(view.fields.seconds, static_cast<uint32_t>(round));
      EXPECT_EQ(view.fields.source, 2u);
      ring.pop();
    }
    CaptureRecordView none;
    EXPECT_FALSE(ring.peek(&none));
  }
}

TEST(CaptureRingTest, AFullRingRefusesAndTheNextRecordTellsHowManyWereLost) {
  CaptureRing ring(256);
  const Bytes packet = kpxtest::payloadOf(40);  // 64-byte slots: four fill the ring
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring.push(packet.data(), 40, {}));
  EXPECT_FALSE(ring.push(packet.data(), 40, {}));
  EXPECT_FALSE(ring.push(packet.data(), 40, {}));
  const Bytes tooLarge(300);
  EXPECT_FALSE(ring.push(tooLarge.data(), 300, {}));  // never fits
  CaptureRecordView view;
  ASSERT_TRUE(ring.peek(&view));
  EXPECT_EQ(view.fields.lostBefore, 0u);
  ring.pop();
  ASSERT_TRUE(ring.push(packet.data(), 40, {}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ring.peek(&view));
    ring.pop();
  }
  ASSERT_TRUE(ring.peek(&view));
  EXPECT_EQ(view.fields.lostBefore, 3u);
  EXPECT_EQ(ring.takeLost(), 0u);
}

TEST(CaptureRingTest, SizesThatAreNoRing) {
  for (uint32_t capacity : {0u, 32u, 100u, 3000u}) EXPECT_FALSE(CaptureRing(capacity).ok());
}

// --- which packets are taken

TEST(CaptureTapTest, TheLibrarysLegsOfARedirectedConnectionAreLeftOut) {
  const Bytes proxyToRedirect =
      kpxtest::tcpPacket({TUN_LOCAL_ADDRESS, TCP_PROXY_PORT}, {REDIRECT_ADDRESS, 40000}, 0x12);
  const Bytes redirectToProxy =
      kpxtest::tcpPacket({REDIRECT_ADDRESS, 40000}, {TUN_LOCAL_ADDRESS, TCP_PROXY_PORT});
  const Bytes app = kpxtest::tcpPacket({APP, 40000}, {SERVER, 80});
  const Bytes answer = kpxtest::tcpPacket({SERVER, 80}, {APP, 40000}, 0x12);
  // An app's own segment to the redirect address is the app's: taken.
  const Bytes forged = kpxtest::tcpPacket({APP, 40000}, {REDIRECT_ADDRESS, 9});
  const Bytes proxy6 =
      kpxtest::tcp6Packet({TUN_LOCAL_ADDRESS6, TCP_PROXY_PORT, REDIRECT_ADDRESS6, 40000});
  const Bytes redirect6 =
      kpxtest::tcp6Packet({REDIRECT_ADDRESS6, 40000, TUN_LOCAL_ADDRESS6, TCP_PROXY_PORT});
  const Bytes app6 = kpxtest::udp6Packet(TUN_LOCAL_ADDRESS6, 5000, TUNNEL_DNS_ADDRESS6, 53, {1});
  struct Case {
    const char* name;
    const Bytes& packet;
    bool asRead, asWritten;
  } cases[] = {
      {"the proxy's segment", proxyToRedirect, false, true},
      {"the segment rewritten to the proxy", redirectToProxy, true, false},
      {"an application's segment", app, true, true},
      {"an answer to the application", answer, true, true},
      {"an application's segment to the redirect address", forged, true, true},
      {"the IPv6 proxy's segment", proxy6, false, true},
      {"the IPv6 segment rewritten to the proxy", redirect6, true, false},
      {"an IPv6 datagram", app6, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capturedAsRead(c.packet.data(), c.packet.size()), c.asRead) << c.name;
    EXPECT_EQ(capturedAsWritten(c.packet.data(), c.packet.size()), c.asWritten) << c.name;
  }
  // Too short to hold the addresses: taken as it is.
  EXPECT_TRUE(capturedAsRead(proxyToRedirect.data(), 19));
  EXPECT_TRUE(capturedAsWritten(redirect6.data(), 39));
}

// --- the capture

TEST_F(CaptureTest, EveryPacketReadAndWrittenGoesToTheFileAsRecords) {
  TempFile file;
  FakeTun tun;
  int error = 0;
  ASSERT_EQ(startPacketCapture(file.fd, 1 << 20, &error), CaptureStart::kStarted) << error;
  EXPECT_TRUE(packetCaptureRunning());
  const Bytes read4 = kpxtest::udpPacket(APP, 40000, SERVER, 7007, kpxtest::payloadOf(100));
  const Bytes read6 =
      kpxtest::udp6Packet(TUN_LOCAL_ADDRESS6, 5000, TUNNEL_DNS_ADDRESS6, 53, {1, 2, 3});
  const Bytes relayed = udpTo(7007, 1400);
  const Bytes proxyLeg =
      kpxtest::tcpPacket({REDIRECT_ADDRESS, 40000}, {TUN_LOCAL_ADDRESS, TCP_PROXY_PORT});
  const Bytes answer = kpxtest::tcpPacket({SERVER, 80}, {APP, 40000}, 0x12, 30);
  captureRead(read4.data(), read4.size());
  captureRead(read6.data(), read6.size());
  ASSERT_EQ(writeToTun(tun.fds[0], relayed.data(), relayed.size()),
            static_cast<ssize_t>(relayed.size()));
  ASSERT_EQ(writeToTun(tun.fds[0], proxyLeg.data(), proxyLeg.size(), CaptureSource::kTunLoop),
            static_cast<ssize_t>(proxyLeg.size()));
  ASSERT_EQ(writeToTun(tun.fds[0], answer.data(), answer.size(), CaptureSource::kTunLoop),
            static_cast<ssize_t>(answer.size()));
  // A write that fails reached no application: not taken.
  EXPECT_LT(writeToTun(-1, relayed.data(), relayed.size()), 0);
  const int64_t written = stopPacketCapture();
  EXPECT_FALSE(packetCaptureRunning());

  const Bytes bytes = file.contents();
  EXPECT_EQ(written, static_cast<int64_t>(bytes.size()));
  const Pcap pcap(bytes);
  EXPECT_TRUE(pcap.headerOk);
  EXPECT_TRUE(pcap.whole);
  ASSERT_EQ(pcap.records.size(), 4u);
  EXPECT_EQ(pcap.records[0].packet, read4);
  EXPECT_EQ(pcap.records[1].packet, read6);
  EXPECT_EQ(pcap.records[2].packet, relayed);
  EXPECT_EQ(pcap.records[3].packet, answer);
  const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  for (const Record& r : pcap.records) {
    EXPECT_LE(r.seconds, now);
    EXPECT_GE(r.seconds + 60, now);
    EXPECT_LT(r.microseconds, 1000000u);
  }
  EXPECT_EQ(pcap.lostMarked, 0u);
  EXPECT_EQ(Counters().mismatches({}), "");
  // The host's descriptor stays open; the library's duplicate is closed.
  EXPECT_GE(::fcntl(file.fd, F_GETFD), 0);
  EXPECT_EQ(stopPacketCapture(), -1);
}

TEST_F(CaptureTest, StartsThatAreRefused) {
  int error = 0;
  EXPECT_EQ(startPacketCapture(-1, 1000, &error), CaptureStart::kBadArgument);
  TempFile file;
  EXPECT_EQ(startPacketCapture(file.fd, 23, &error), CaptureStart::kBadArgument);
  EXPECT_EQ(startPacketCapture(file.fd, 1000, &error, 100), CaptureStart::kFailed);
  EXPECT_EQ(error, EINVAL);
  const int closed = ::dup(file.fd);
  ::close(closed);
  EXPECT_EQ(startPacketCapture(closed, 1000, &error), CaptureStart::kFailed);
  EXPECT_EQ(error, EBADF);
  EXPECT_FALSE(packetCaptureRunning());
  ASSERT_EQ(startPacketCapture(file.fd, 1000, &error), CaptureStart::kStarted);
  EXPECT_EQ(startPacketCapture(file.fd, 1000, &error), CaptureStart::kRunning);
  EXPECT_EQ(stopPacketCapture(), 24);
  EXPECT_EQ(Pcap(file.contents()).records.size(), 0u);
}

TEST_F(CaptureTest, TheCaptureEndsByItselfWhenTheNextRecordWouldPassTheBudget) {
  TempFile file;
  const Bytes packet = udpTo(7007, 200);
  const int64_t record = 16 + static_cast<int64_t>(packet.size());
  int error = 0;
  // Room for two records and a part of a third.
  ASSERT_EQ(startPacketCapture(file.fd, 24 + 2 * record + record / 2, &error),
            CaptureStart::kStarted);
  for (int i = 0; i < 3; ++i) captureRead(packet.data(), packet.size());
  ASSERT_TRUE(kpxtest::waitUntil([] { return !packetCaptureRunning(); }));
  captureRead(packet.data(), packet.size());  // after the end: nothing
  EXPECT_EQ(stopPacketCapture(), 24 + 2 * record);
  const Pcap pcap(file.contents());
  EXPECT_TRUE(pcap.whole);
  EXPECT_EQ(pcap.records.size(), 2u);
  EXPECT_EQ(Counters().mismatches({}), "");
  // A budget used to the byte ends the capture at once; a new capture may follow one that
  // ended, without a stop first.
  ASSERT_EQ(startPacketCapture(file.fd, 24 + record, &error), CaptureStart::kStarted);
  captureRead(packet.data(), packet.size());
  ASSERT_TRUE(kpxtest::waitUntil([] { return !packetCaptureRunning(); }));
  ASSERT_EQ(startPacketCapture(file.fd, 1000, &error), CaptureStart::kStarted);
  EXPECT_EQ(stopPacketCapture(), 24);
  EXPECT_EQ(Counters().mismatches({}), "");
}

// A pipe that nobody reads: the writer cannot write, the ring fills, and every further
// packet is dropped at once. The producer runs on a thread of its own; a blocking write
// there would never end.
TEST_F(CaptureTest, APipeNobodyReadsBlocksNoProducerAndTheDropsAreCountedAndMarked) {
  Pipe pipe;
  FakeTun tun;
  int error = 0;
  ASSERT_EQ(startPacketCapture(pipe.write, int64_t{1} << 40, &error, 16 * 1024),
            CaptureStart::kStarted);
  constexpr int kPackets = 3000;  // 3000 x 500 bytes: far beyond the pipe and the ring
  const Bytes packet = udpTo(7007, 472);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kPackets; ++i) {
      writeToTun(tun.fds[0], packet.data(), packet.size());
      tun.drain();
    }
    done = true;
  });
  const bool returned = kpxtest::waitForFlag(done);
  if (!returned) {
    std::thread([fd = pipe.read] { readAll(fd); }).detach();  // frees the producer to end
  }
  producer.join();
  ASSERT_TRUE(returned);
  // Now a reader: the stop writes out what the ring holds, then the last marker.
  Bytes bytes;
  std::thread reader([&] { bytes = readAll(pipe.read); });
  const int64_t written = stopPacketCapture();
  ::close(pipe.write);
  pipe.write = -1;
  reader.join();
  const Pcap pcap(bytes);
  EXPECT_TRUE(pcap.headerOk);
  EXPECT_TRUE(pcap.whole);
  EXPECT_EQ(written, static_cast<int64_t>(bytes.size()));
  for (const Record& r : pcap.records) ASSERT_EQ(r.packet, packet);
  EXPECT_GT(pcap.lostMarked, 0u);
  EXPECT_EQ(pcap.records.size() + pcap.lostMarked, static_cast<uint64_t>(kPackets));
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_CAPTURE_DROPPED, 2,
                                    static_cast<unsigned int>(pcap.lostMarked)}}),
            "");
}

TEST_F(CaptureTest, AStopWhileNobodyReadsEndsWithinItsWaitAndCountsWhatWasLeft) {
  Pipe pipe;
  int error = 0;
  ASSERT_EQ(startPacketCapture(pipe.write, int64_t{1} << 40, &error, 256 * 1024),
            CaptureStart::kStarted);
  const Bytes packet = udpTo(7007, 1400);
  for (int i = 0; i < 150; ++i) captureRead(packet.data(), packet.size());  // > the pipe
  // The writer has filled the pipe and waits for it; the rest stays in the ring.
  ASSERT_TRUE(kpxtest::waitUntil([&] {
    int queued = 0;
    return ::ioctl(pipe.read, FIONREAD, &queued) == 0 && queued >= 60000;
  }));
  EXPECT_GE(stopPacketCapture(), 60000);
  const Counters counters;
  EXPECT_EQ(counters.at(ErrorStorage::ERR_CAPTURE_WRITE, EAGAIN), 1u);
  EXPECT_GT(counters.at(ErrorStorage::ERR_CAPTURE_DROPPED, 0), 0u);
  ::close(pipe.write);
  pipe.write = -1;
  const Pcap pcap(readAll(pipe.read));
  EXPECT_TRUE(pcap.headerOk);
  // The record that the stall cut counts as dropped too: every packet is one or the other.
  for (const Record& r : pcap.records) ASSERT_EQ(r.packet, packet);
  EXPECT_EQ(pcap.records.size() + counters.at(ErrorStorage::ERR_CAPTURE_DROPPED, 0), 150u);
}

TEST_F(CaptureTest, AReaderThatLeavesEndsTheCaptureAsAFailedWrite) {
  Pipe pipe;
  int error = 0;
  ASSERT_EQ(startPacketCapture(pipe.write, int64_t{1} << 40, &error), CaptureStart::kStarted);
  ::close(pipe.read);
  pipe.read = -1;
  const Bytes packet = udpTo(7007, 100);
  captureRead(packet.data(), packet.size());
  ASSERT_TRUE(kpxtest::waitUntil([] { return !packetCaptureRunning(); }));
  stopPacketCapture();
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_CAPTURE_WRITE, EPIPE), 1u);
}

// Producers on four threads, two as the TUN loop and two as the relay, beside the writer and
// a reader: every packet is in the file whole or told lost, each thread's in its order.
TEST_F(CaptureTest, ConcurrentProducersAndTheWriter) {
  Pipe pipe;
  int error = 0;
  ASSERT_EQ(startPacketCapture(pipe.write, int64_t{1} << 40, &error, 64 * 1024),
            CaptureStart::kStarted);
  Bytes bytes;
  std::thread reader([&] { bytes = readAll(pipe.read); });
  constexpr int kThreads = 4;
  constexpr int kEach = 4000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread and the sequence in the ports, a pattern of both behind them.
        Bytes p = kpxtest::udpPacket(SERVER, static_cast<uint16_t>(1000 + t), APP,
                                     static_cast<uint16_t>(i),
                                     kpxtest::payloadOf(static_cast<size_t>(20 + (i * 37) % 1400),
                                                        static_cast<uint8_t>(t * 31 + i)));
        if (t % 2 == 0) {
          captureRead(p.data(), p.size());
        } else {
          captureWritten(p.data(), p.size(), CaptureSource::kRelay);
        }
      }
    });
  }
  for (std::thread& p : producers) p.join();
  stopPacketCapture();
  ::close(pipe.write);
  pipe.write = -1;
  reader.join();
  const Pcap pcap(bytes);
  ASSERT_TRUE(pcap.headerOk);
  ASSERT_TRUE(pcap.whole);
  int last[kThreads] = {-1, -1, -1, -1};
  for (const Record& r : pcap.records) {
    const int t = kpxtest::get16(r.packet, 20) - 1000;
    const int i = kpxtest::get16(r.packet, 22);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_GT(i, last[t]) << "thread " << t;
    last[t] = i;
    const Bytes expected =
        kpxtest::udpPacket(SERVER, static_cast<uint16_t>(1000 + t), APP, static_cast<uint16_t>(i),
                           kpxtest::payloadOf(static_cast<size_t>(20 + (i * 37) % 1400),
                                              static_cast<uint8_t>(t * 31 + i)));
    ASSERT_EQ(r.packet, expected);
  }
  EXPECT_EQ(pcap.records.size() + pcap.lostMarked, static_cast<uint64_t>(kThreads * kEach));
  const Counters counters;
  EXPECT_EQ(uint64_t{counters.at(ErrorStorage::ERR_CAPTURE_DROPPED, 1)} +
                counters.at(ErrorStorage::ERR_CAPTURE_DROPPED, 2),
            pcap.lostMarked);
}

// Through the TUN loop: an application's SYN and the proxy's SYN-ACK, each read and written
// back rewritten. The capture holds the SYN as the application sent it and the SYN-ACK as it
// received it, from its real peer; neither leg of the proxy.
TEST_F(CaptureTest, TheTunLoopsCaptureShowsTheApplicationsViewOfARedirectedConnection) {
  kpxtest::Tun tun;
  kpxtest::TunLoopThread loop(tun);
  TempFile file;
  int error = 0;
  ASSERT_EQ(startPacketCapture(file.fd, 1 << 20, &error), CaptureStart::kStarted);
  const Bytes syn = kpxtest::tcpPacket({APP, 40000}, {SERVER, 443});
  ASSERT_TRUE(tun.write(syn));
  Bytes toProxy;
  ASSERT_TRUE(tun.read(toProxy));
  EXPECT_EQ(kpxtest::get16(toProxy, 22), TCP_PROXY_PORT);
  const Bytes synAck =
      kpxtest::tcpPacket({TUN_LOCAL_ADDRESS, TCP_PROXY_PORT}, {REDIRECT_ADDRESS, 40000}, 0x12);
  ASSERT_TRUE(tun.write(synAck));
  Bytes toApp;
  ASSERT_TRUE(tun.read(toApp));
  EXPECT_EQ(toApp, kpxtest::tcpPacket({SERVER, 443}, {APP, 40000}, 0x12));
  // The loop hands the answer to the capture after its write: wait for the writer.
  ASSERT_TRUE(kpxtest::waitUntil([&] { return Pcap(file.contents()).records.size() >= 2; }));
  loop.stop();
  stopPacketCapture();
  const Pcap pcap(file.contents());
  ASSERT_EQ(pcap.records.size(), 2u);
  EXPECT_EQ(pcap.records[0].packet, syn);
  EXPECT_EQ(pcap.records[1].packet, toApp);
  EXPECT_EQ(Counters().mismatches({}), "");
}

TEST_F(CaptureTest, OffNothingIsTaken) {
  EXPECT_FALSE(packetCaptureRunning());
  const Bytes packet = udpTo(7007, 100);
  captureRead(packet.data(), packet.size());
  captureWritten(packet.data(), packet.size(), CaptureSource::kRelay);
  EXPECT_EQ(g_captureRing.load(), nullptr);
  EXPECT_EQ(Counters().mismatches({}), "");
}

}  // namespace
