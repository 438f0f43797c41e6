#include "capture/packet_capture.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "capture/capture_ring.h"
#include "capture/capture_tap.h"
#include "capture/pcap_format.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "log/rate_limit.h"

std::atomic<CaptureRing*> g_captureRing{nullptr};

namespace {

constexpr const char* TAG = "[NDK] PacketCapture";
constexpr int SOURCES = 3;
// The writer's batch: records are copied here and written with as few calls as the
// descriptor allows. Larger than any record.
constexpr size_t STAGING_BYTES = 256 * 1024;
// How long the writer, finding the ring empty, waits without asking producers to wake it:
// under traffic it takes what came meanwhile, and no producer makes a system call for it.
constexpr int NAP_MS = 10;

// Producers inside captureRecord: the writer frees nothing of a ring until none is.
std::atomic<uint32_t> g_inFlight{0};
// Set by the writer before it waits with no timeout; the producer that finds it set wakes it.
std::atomic<bool> g_writerSleeping{false};
std::atomic<int> g_wakeFd{-1};
// Packets dropped, by CaptureSource, not yet counted in the matrix (the writer counts them).
std::atomic<uint32_t> g_dropped[SOURCES];

void wakeWriter(int fd) {
  const uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);  // non-blocking; a full counter still wakes
  (void)ignored;
}

void captureRecord(const unsigned char* packet, size_t length, CaptureSource source) {
  g_inFlight.fetch_add(1, std::memory_order_seq_cst);
  CaptureRing* ring = g_captureRing.load(std::memory_order_seq_cst);
  if (ring != nullptr) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    CaptureRecordFields fields;
    fields.seconds = static_cast<uint32_t>(now.tv_sec);
    fields.microseconds = static_cast<uint32_t>(now.tv_nsec / 1000);
    fields.source = static_cast<uint32_t>(source);
    if (length > PCAP_SNAPLEN || !ring->push(packet, static_cast<uint32_t>(length), fields)) {
      if (length > PCAP_SNAPLEN) ring->noteLost();
      g_dropped[static_cast<uint32_t>(source) % SOURCES].fetch_add(1, std::memory_order_relaxed);
    } else if (g_writerSleeping.load(std::memory_order_seq_cst) &&
               g_writerSleeping.exchange(false, std::memory_order_seq_cst)) {
      wakeWriter(g_wakeFd.load(std::memory_order_relaxed));
    }
  }
  g_inFlight.fetch_sub(1, std::memory_order_release);
}

enum class OutputKind { kPipe, kSocket, kOther };

enum class EndReason { kStopped, kBudget, kWriteFailed, kStalled };

const char* describe(EndReason reason) {
  switch (reason) {
    case EndReason::kStopped:
      return "stopped";
    case EndReason::kBudget:
      return "budget used";
    case EndReason::kWriteFailed:
      return "write failed";
    case EndReason::kStalled:
      return "stopped, the descriptor took nothing more";
  }
  return "";
}

// One capture: made by a start, its writer's own until the writer ends, freed by a stop.
struct Session {
  std::unique_ptr<CaptureRing> ring;
  std::unique_ptr<unsigned char[]> staging;
  size_t staged = 0;
  size_t recordsFrom = 0;  // where the staged records begin: behind the file header, first
  int fd = -1;             // the duplicate of the host's descriptor
  int wakeFd = -1;
  OutputKind kind = OutputKind::kOther;
  int64_t budget = 0;
  int64_t written = 0;  // bytes in the descriptor; read by stop after the join
  std::atomic<bool> stopRequested{false};
  std::chrono::steady_clock::time_point stopDeadline{};
  EndReason reason = EndReason::kStopped;
  int error = 0;
  std::thread writer;
};

std::mutex s_mutex;            // starts and stops
Session* s_session = nullptr;  // under s_mutex

// Moves the drops counted by the producers into the matrix (the writer's thread: the matrix
// takes a lock, which no loop may wait for).
void countDrops() {
  for (int source = 0; source < SOURCES; ++source) {
    const uint32_t n = g_dropped[source].exchange(0, std::memory_order_relaxed);
    if (n == 0) continue;
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG, "%u packets not captured: the writer is behind", n);
    ErrorStorage::addToCounter(ErrorStorage::ERR_CAPTURE_DROPPED, source, n);
  }
}

// Writes some of the bytes without blocking the thread: a pipe takes PIPE_BUF bytes at once
// whenever poll finds it writable, a socket is sent to with MSG_DONTWAIT; anything else (a
// file) is written as it is. -1 with EAGAIN when the descriptor takes nothing now.
ssize_t writeSome(const Session& s, const unsigned char* bytes, size_t n) {
  switch (s.kind) {
    case OutputKind::kPipe: {
      pollfd out{s.fd, POLLOUT, 0};
      if (::poll(&out, 1, 0) == 0) {
        errno = EAGAIN;
        return -1;
      }
      if (out.revents & (POLLERR | POLLNVAL)) {
        errno = (out.revents & POLLERR) ? EPIPE : EBADF;
        return -1;
      }
      return ::write(s.fd, bytes, n < PIPE_BUF ? n : PIPE_BUF);
    }
    case OutputKind::kSocket:
      return ::send(s.fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    case OutputKind::kOther:
      return ::write(s.fd, bytes, n);
  }
  return -1;
}

// Waits until the descriptor may take more, or a stop comes; false when a stop's deadline
// has passed.
bool waitWritable(Session& s) {
  for (;;) {
    int timeout = -1;
    if (s.stopRequested.load(std::memory_order_acquire)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            s.stopDeadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      timeout = static_cast<int>(left);
    }
    pollfd fds[2] = {{s.fd, POLLOUT, 0}, {s.wakeFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return false;
    if (fds[1].revents & POLLIN) {
      uint64_t ignored;
      (void)!::read(s.wakeFd, &ignored, sizeof ignored);
    }
    if (fds[0].revents != 0) return true;
  }
}

// Writes the staged bytes from *done on; false when the capture must end (s.reason says why).
bool writeStaged(Session& s, size_t* written) {
  size_t& done = *written;
  while (done < s.staged) {
    const ssize_t n = writeSome(s, s.staging.get() + done, s.staged - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      s.written += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      s.reason = EndReason::kWriteFailed;
      s.error = errno;
      return false;
    }
    if (n == 0) {
      s.reason = EndReason::kWriteFailed;
      s.error = EIO;
      return false;
    }
    if (!waitWritable(s)) {
      s.reason = EndReason::kStalled;
      s.error = EAGAIN;
      return false;
    }
  }
  return true;
}

// The packets of the staged records that did not reach the descriptor whole, done bytes of
// them written: the one that done cuts, and every one behind it (the markers aside).
uint32_t unwrittenPackets(const Session& s, size_t done) {
  uint32_t n = 0;
  size_t at = s.recordsFrom;
  while (at + PCAP_RECORD_HEADER_SIZE <= s.staged) {
    uint32_t length;
    std::memcpy(&length, s.staging.get() + at + 8, sizeof length);
    const size_t end = at + PCAP_RECORD_HEADER_SIZE + length;
    if (end > done && !isLostMarker(s.staging.get() + at + PCAP_RECORD_HEADER_SIZE, length)) ++n;
    at = end;
  }
  return n;
}

// Writes everything staged; false when the capture must end (s.reason says why), the
// packets staged and not written counted as dropped by the capture itself.
bool flushStaged(Session& s) {
  size_t done = 0;
  const bool flushed = writeStaged(s, &done);
  if (!flushed) {
    const uint32_t lost = unwrittenPackets(s, done);
    if (lost != 0) {
      g_dropped[static_cast<int>(CaptureSource::kNone)].fetch_add(lost, std::memory_order_relaxed);
    }
  }
  s.staged = 0;
  s.recordsFrom = 0;
  return flushed;
}

// Stages one record (and, before it, the marker of the packets lost before it), when it fits
// the staging buffer and the budget; false otherwise, with *budgetUsed telling which.
bool stageRecord(Session& s, const CaptureRecordView& record, bool* budgetUsed) {
  unsigned char marker[LOST_MARKER_MAX];
  const size_t markerLength =
      record.fields.lostBefore != 0 ? putLostMarker(marker, record.fields.lostBefore) : 0;
  const size_t cost = (markerLength != 0 ? PCAP_RECORD_HEADER_SIZE + markerLength : 0) +
                      PCAP_RECORD_HEADER_SIZE + record.length;
  if (s.written + static_cast<int64_t>(s.staged + cost) > s.budget) {
    *budgetUsed = true;
    return false;
  }
  if (s.staged + cost > STAGING_BYTES) return false;
  unsigned char* out = s.staging.get() + s.staged;
  if (markerLength != 0) {
    putPcapRecordHeader(out, record.fields.seconds, record.fields.microseconds,
                        static_cast<uint32_t>(markerLength));
    std::memcpy(out + PCAP_RECORD_HEADER_SIZE, marker, markerLength);
    out += PCAP_RECORD_HEADER_SIZE + markerLength;
  }
  putPcapRecordHeader(out, record.fields.seconds, record.fields.microseconds, record.length);
  std::memcpy(out + PCAP_RECORD_HEADER_SIZE, record.packet, record.length);
  s.staged += cost;
  return true;
}

// Whether the budget leaves room for no record at all.
bool budgetUsed(const Session& s) {
  return s.budget - s.written <= static_cast<int64_t>(PCAP_RECORD_HEADER_SIZE);
}

// Writes out the records committed now, in batches, counting them into *taken. False when
// the capture must end.
bool drain(Session& s, uint32_t* taken = nullptr) {
  CaptureRecordView record;
  while (s.ring->peek(&record)) {
    bool budgetUsed = false;
    if (stageRecord(s, record, &budgetUsed)) {
      s.ring->pop();
      if (taken != nullptr) ++*taken;
      continue;
    }
    if (budgetUsed) {
      s.reason = EndReason::kBudget;
      flushStaged(s);
      return false;
    }
    if (!flushStaged(s)) return false;
  }
  if (!flushStaged(s)) return false;
  if (!budgetUsed(s)) return true;
  s.reason = EndReason::kBudget;
  return false;
}

// Waits for records or a stop. Idle, the writer wakes for nothing else.
void waitForRecords(Session& s) {
  pollfd wake{s.wakeFd, POLLIN, 0};
  if (::poll(&wake, 1, NAP_MS) == 0) {
    g_writerSleeping.store(true, std::memory_order_seq_cst);
    if (!s.ring->hasRecord() && !s.stopRequested.load(std::memory_order_seq_cst)) {
      while (::poll(&wake, 1, -1) < 0 && errno == EINTR) {
      }
    }
    g_writerSleeping.store(false, std::memory_order_seq_cst);
  }
  uint64_t ignored;
  (void)!::read(s.wakeFd, &ignored, sizeof ignored);
}

// Stops the producers and waits until none still holds the ring.
void retire() {
  g_captureRing.store(nullptr, std::memory_order_seq_cst);
  while (g_inFlight.load(std::memory_order_seq_cst) != 0) sched_yield();
}

// After the end: the records that the ring still holds, never to be written (a descriptor
// that stalled or failed), counted as dropped by the capture itself.
void countLeftOver(Session& s) {
  uint32_t left = 0;
  CaptureRecordView record;
  while (s.ring->peek(&record)) {
    ++left;
    s.ring->pop();
  }
  // Past the budget nothing more was to be written: no packet is lost to it.
  if (s.reason == EndReason::kBudget) return;
  if (left != 0) {
    g_dropped[static_cast<int>(CaptureSource::kNone)].fetch_add(left, std::memory_order_relaxed);
  }
}

// After a stop, the packets lost since the last record, told by a last marker.
void markLostAtEnd(Session& s) {
  const uint32_t lost = s.ring->takeLost();
  if (lost == 0) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned char marker[LOST_MARKER_MAX];
  CaptureRecordView record;
  record.length = static_cast<uint32_t>(putLostMarker(marker, lost));
  record.packet = marker;
  record.fields.seconds = static_cast<uint32_t>(now.tv_sec);
  record.fields.microseconds = static_cast<uint32_t>(now.tv_nsec / 1000);
  bool budgetUsed = false;
  if (stageRecord(s, record, &budgetUsed)) flushStaged(s);
}

void runWriter(Session* session) {
  Session& s = *session;
  pthread_setname_np(pthread_self(), "kpx-capture");
  // A pipe whose reader has gone fails the write with EPIPE; the signal stays pending on
  // this thread, which ends without taking it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  putPcapFileHeader(s.staging.get());
  s.staged = PCAP_FILE_HEADER_SIZE;
  s.recordsFrom = PCAP_FILE_HEADER_SIZE;
  bool going = flushStaged(s);
  while (going) {
    if (s.stopRequested.load(std::memory_order_acquire)) break;
    uint32_t taken = 0;
    going = drain(s, &taken);
    countDrops();
    // Under traffic the writer goes round again at once; it waits only once the ring is empty.
    if (going && taken == 0) waitForRecords(s);
  }
  retire();
  if (going) {
    // Stopped: the producers are gone, so this ends; what the descriptor does not take by
    // the deadline stays unwritten.
    if (drain(s)) markLostAtEnd(s);
  }
  countLeftOver(s);
  countDrops();
  if (s.reason == EndReason::kWriteFailed || s.reason == EndReason::kStalled) {
    ErrorStorage::incrementCounter(ErrorStorage::ERR_CAPTURE_WRITE, s.error);
  }
  ::close(s.fd);
  s.fd = -1;
  __android_log_print(ANDROID_LOG_DEBUG, TAG, "Packet capture ended: %lld bytes written (%s%s%s)",
                      static_cast<long long>(s.written), describe(s.reason),
                      s.reason == EndReason::kWriteFailed ? ": " : "",
                      s.reason == EndReason::kWriteFailed ? std::strerror(s.error) : "");
}

OutputKind kindOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return OutputKind::kOther;
  if (S_ISFIFO(st.st_mode)) return OutputKind::kPipe;
  if (S_ISSOCK(st.st_mode)) return OutputKind::kSocket;
  return OutputKind::kOther;
}

// Closes and frees what the session holds; its writer has ended.
void destroy(Session* s) {
  if (s->writer.joinable()) s->writer.join();
  if (s->fd >= 0) ::close(s->fd);
  if (s->wakeFd >= 0) ::close(s->wakeFd);
  g_wakeFd.store(-1, std::memory_order_relaxed);
  delete s;
}

// The parts of a session, or null with *error set.
Session* makeSession(int fd, int64_t budget, uint32_t ringBytes, int* error) {
  std::unique_ptr<Session> s(new (std::nothrow) Session);
  if (!s) {
    *error = ENOMEM;
    return nullptr;
  }
  if (!CaptureRing::validCapacity(ringBytes)) {
    *error = EINVAL;
    return nullptr;
  }
  s->budget = budget;
  s->ring.reset(new (std::nothrow) CaptureRing(ringBytes));
  s->staging.reset(new (std::nothrow) unsigned char[STAGING_BYTES]);
  if (!s->ring || !s->ring->ok() || !s->staging) {
    *error = ENOMEM;
    return nullptr;
  }
  s->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (s->fd < 0) {
    *error = errno;
    return nullptr;
  }
  s->kind = kindOf(s->fd);
  s->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wakeFd < 0) {
    *error = errno;
    ::close(s->fd);
    return nullptr;
  }
  return s.release();
}

}  // namespace

void captureReadPacket(const unsigned char* packet, size_t length) {
  if (capturedAsRead(packet, length)) captureRecord(packet, length, CaptureSource::kTunLoop);
}

void captureWrittenPacket(const unsigned char* packet, size_t length, CaptureSource source) {
  if (capturedAsWritten(packet, length)) captureRecord(packet, length, source);
}

CaptureStart startPacketCapture(int fd, int64_t budget, int* error, uint32_t ringBytes) {
  *error = 0;
  if (fd < 0 || budget < static_cast<int64_t>(PCAP_FILE_HEADER_SIZE)) {
    return CaptureStart::kBadArgument;
  }
  std::lock_guard<std::mutex> lock(s_mutex);
  if (s_session != nullptr) {
    // A session whose ring is no longer published has ended by itself (budget used, a write
    // failed) or is about to: its writer takes no more packets and writes nothing more.
    if (g_captureRing.load(std::memory_order_seq_cst) != nullptr) return CaptureStart::kRunning;
    destroy(s_session);
    s_session = nullptr;
  }
  Session* s = makeSession(fd, budget, ringBytes, error);
  if (s == nullptr) return CaptureStart::kFailed;
  g_writerSleeping.store(false, std::memory_order_relaxed);
  g_wakeFd.store(s->wakeFd, std::memory_order_relaxed);
  // Published before the writer runs, so that the writer's retire, however soon it comes
  // (the header's write may fail at once), is the last word.
  g_captureRing.store(s->ring.get(), std::memory_order_seq_cst);
  try {
    s->writer = std::thread(runWriter, s);
  } catch (const std::exception&) {
    *error = EAGAIN;
    retire();
    destroy(s);
    return CaptureStart::kFailed;
  }
  s_session = s;
  __android_log_print(ANDROID_LOG_DEBUG, TAG, "Packet capture started: budget %lld bytes",
                      static_cast<long long>(budget));
  return CaptureStart::kStarted;
}

int64_t stopPacketCapture() {
  std::lock_guard<std::mutex> lock(s_mutex);
  Session* s = s_session;
  if (s == nullptr) return -1;
  s->stopDeadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(CAPTURE_STOP_WAIT_MS);
  s->stopRequested.store(true, std::memory_order_seq_cst);
  wakeWriter(s->wakeFd);
  s->writer.join();
  const int64_t written = s->written;
  destroy(s);
  s_session = nullptr;
  return written;
}

bool packetCaptureRunning() {
  return g_captureRing.load(std::memory_order_acquire) != nullptr;
}
