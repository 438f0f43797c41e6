// libkpxjnitest.so: what the JVM tests need and Java cannot do alone. It runs the library's
// exported bridge operations on the calling Java thread or on fresh native threads, counts
// failures, and reads the log capture. Test-only: never part of libkpx.so.
#include <elf.h>
#include <fcntl.h>
#include <jni.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bridge/callbacks.h"
#include "bridge/consts.h"
#include "bridge/jni_utils.h"
#include "errors/error_storage.h"
#include "log/log_capture.h"
#include "tun/tcp_cache.h"

namespace {

// Whether the calling thread is attached to the VM, asked of the VM itself.
jint vmGetEnv() {
  JNIEnv* env = nullptr;
  return gJavaVM->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4);
}

// Attaches the calling native thread. Android's jni.h takes the JNIEnv** itself, the JDK's
// a void**.
jint attachCurrentThread(JNIEnv** env) {
#ifdef __ANDROID__
  return gJavaVM->AttachCurrentThread(env, nullptr);
#else
  return gJavaVM->AttachCurrentThread(reinterpret_cast<void**>(env), nullptr);
#endif
}

jintArray intArray(JNIEnv* env, const std::vector<jint>& values) {
  jintArray array = env->NewIntArray(static_cast<jsize>(values.size()));
  if (array != nullptr)
    env->SetIntArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
  return array;
}

std::vector<unsigned char> bytesOf(JNIEnv* env, jbyteArray data) {
  std::vector<unsigned char> bytes(static_cast<size_t>(env->GetArrayLength(data)));
  env->GetByteArrayRegion(data, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<jbyte*>(bytes.data()));
  return bytes;
}

// "class name: message" of the exception pending on env, which is then cleared; "" if none.
std::string takePending(JNIEnv* env) {
  jthrowable thrown = env->ExceptionOccurred();
  if (thrown == nullptr) return "";
  env->ExceptionClear();
  jclass throwable = env->FindClass("java/lang/Throwable");
  jmethodID toString = env->GetMethodID(throwable, "toString", "()Ljava/lang/String;");
  auto text = static_cast<jstring>(env->CallObjectMethod(thrown, toString));
  if (env->ExceptionCheck() || text == nullptr) {
    env->ExceptionClear();
    return "toString failed";
  }
  const char* chars = env->GetStringUTFChars(text, nullptr);
  std::string out = chars != nullptr ? chars : "";
  env->ReleaseStringUTFChars(text, chars);
  env->DeleteLocalRef(text);
  env->DeleteLocalRef(throwable);
  env->DeleteLocalRef(thrown);
  return out;
}

// The matrix is not exported; tests that need a cell near 2^32 find it through the
// library's symbol table, which unstripped builds keep.
uint32_t* findCounterMatrix() {
  struct Search {
    std::string path;
    uintptr_t base = 0;
  } search;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const std::string suffix = "/libkpx.so";
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
          s->path = name;
          s->base = info->dlpi_addr;
          return 1;
        }
        return 0;
      },
      &search);
  if (search.path.empty()) return nullptr;
  int fd = open(search.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  void* map = MAP_FAILED;
  if (fstat(fd, &st) == 0) map = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return nullptr;
  const auto* file = static_cast<const unsigned char*>(map);
  ElfW(Ehdr) header;
  std::memcpy(&header, file, sizeof header);
  uint32_t* found = nullptr;
  for (int i = 0; i < header.e_shnum && found == nullptr; ++i) {
    ElfW(Shdr) symtab;
    std::memcpy(&symtab, file + header.e_shoff + i * header.e_shentsize, sizeof symtab);
    if (symtab.sh_type != SHT_SYMTAB) continue;
    ElfW(Shdr) strtab;
    std::memcpy(&strtab, file + header.e_shoff + symtab.sh_link * header.e_shentsize,
                sizeof strtab);
    for (size_t off = 0; off + sizeof(ElfW(Sym)) <= symtab.sh_size; off += sizeof(ElfW(Sym))) {
      ElfW(Sym) sym;
      std::memcpy(&sym, file + symtab.sh_offset + off, sizeof sym);
      const char* name = reinterpret_cast<const char*>(file + strtab.sh_offset + sym.st_name);
      if (std::strcmp(name, "_ZN12ErrorStorage10m_countersE") == 0) {
        found = reinterpret_cast<uint32_t*>(search.base + sym.st_value);
        break;
      }
    }
  }
  munmap(map, st.st_size);
  return found;
}

// Two native threads that count until told to stop, each keeping its own tally.
struct Counting {
  static constexpr int kDetails = 3;
  static constexpr int kSharedDetail = 7;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::thread threads[2];
  // Per thread: increments of (its type, detail d) for d < kDetails, then of the shared cell.
  int64_t tally[2][kDetails + 1] = {};
};
Counting* gCounting = nullptr;

void countUntilStopped(int index, ErrorStorage::ErrorType own, ErrorStorage::ErrorType shared) {
  int64_t* tally = gCounting->tally[index];
  gCounting->started.fetch_add(1);
  for (uint32_t i = 0; !gCounting->stop.load(std::memory_order_relaxed); ++i) {
    ErrorStorage::incrementCounter(own, static_cast<int>(i % Counting::kDetails));
    ++tally[i % Counting::kDetails];
    ErrorStorage::incrementCounter(shared, Counting::kSharedDetail);
    ++tally[Counting::kDetails];
  }
}

}  // namespace

// The VM would otherwise find libkpx.so's JNI_OnLoad through this library's dependencies
// and run it a second time. Starting the capture here lets the tests see the lines that
// libkpx.so writes when it is loaded after this library.
extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM*, void*) {
  kpxlog_capture_begin();
  return JNI_VERSION_1_4;
}

extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM*, void*) {}

#define PROBE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_kestrin_kpx_Probe_##name

// ---- environments

// {getEnv(nullptr) gave env, getEnv(&flag) gave env, flag after it (1 true, 0 false)}
PROBE(jintArray, envOnJavaThread)(JNIEnv* env, jclass) {
  bool flag = true;
  const bool plain = getEnv(nullptr) == env;
  const bool withFlag = getEnv(&flag) == env;
  releaseEnv(flag);
  return intArray(env, {plain, withFlag, flag});
}

// On a new native thread: {VM's GetEnv before, getEnv gave an environment, attach flag,
// VM's GetEnv while attached, a JNI call worked, VM's GetEnv after releaseEnv}
PROBE(jintArray, envOnNativeThread)(JNIEnv* env, jclass) {
  std::vector<jint> out;
  std::thread([&] {
    out.push_back(vmGetEnv());
    bool attached = false;
    JNIEnv* threadEnv = getEnv(&attached);
    out.push_back(threadEnv != nullptr);
    out.push_back(attached);
    out.push_back(vmGetEnv());
    jclass cls = threadEnv != nullptr ? threadEnv->FindClass("java/lang/String") : nullptr;
    out.push_back(cls != nullptr);
    if (cls != nullptr) threadEnv->DeleteLocalRef(cls);
    if (threadEnv != nullptr) releaseEnv(attached);
    out.push_back(vmGetEnv());
  }).join();
  return intArray(env, out);
}

// ---- exceptions

PROBE(void, throwWithEnv)(JNIEnv* env, jclass, jclass cls, jstring message) {
  const char* text = env->GetStringUTFChars(message, nullptr);
  JNIUtils::throwException(env, cls, text);
  env->ReleaseStringUTFChars(message, text);
}

PROBE(void, throwWithoutEnv)(JNIEnv* env, jclass, jclass cls, jstring message) {
  const char* text = env->GetStringUTFChars(message, nullptr);
  JNIUtils::throwException(cls, text);
  env->ReleaseStringUTFChars(message, text);
}

// Raises JNIUtils::SocketException with the loops' message number which (0 to 5, in the
// order of Consts::Exception).
PROBE(void, throwLoopException)(JNIEnv* env, jclass, jint which) {
  const char* messages[] = {
      Consts::Exception::TUN_READ_ERROR,      Consts::Exception::TUN_SELECT_ERROR,
      Consts::Exception::UDP_READ_ERROR,      Consts::Exception::UDP_SELECT_ERROR,
      Consts::Exception::UDP_CTRL_BIND_ERROR, Consts::Exception::UDP_CTRL_SOCKET_ERROR};
  JNIUtils::throwException(env, JNIUtils::SocketException, messages[which]);
}

// The overload without an environment on a native thread that the VM has never seen:
// {VM's GetEnv before, VM's GetEnv after}. The thread's exception ends with the thread.
PROBE(jintArray, throwOnNativeThread)(JNIEnv* env, jclass, jclass cls, jstring message) {
  const char* chars = env->GetStringUTFChars(message, nullptr);
  const std::string text = chars;
  env->ReleaseStringUTFChars(message, chars);
  jclass global = static_cast<jclass>(env->NewGlobalRef(cls));
  std::vector<jint> out;
  std::thread([&] {
    out.push_back(vmGetEnv());
    JNIUtils::throwException(global, text.c_str());
    out.push_back(vmGetEnv());
  }).join();
  env->DeleteGlobalRef(global);
  return intArray(env, out);
}

// The overload without an environment on a native thread that attached itself: the
// exception is pending on that thread afterwards. Answers it as "class: message".
PROBE(jstring, throwOnAttachedNativeThread)(JNIEnv* env, jclass, jclass cls, jstring message) {
  const char* chars = env->GetStringUTFChars(message, nullptr);
  const std::string text = chars;
  env->ReleaseStringUTFChars(message, chars);
  jclass global = static_cast<jclass>(env->NewGlobalRef(cls));
  std::string pending = "not attached";
  std::thread([&] {
    JNIEnv* threadEnv = nullptr;
    if (attachCurrentThread(&threadEnv) != JNI_OK) return;
    JNIUtils::throwException(global, text.c_str());
    pending = vmGetEnv() == JNI_OK ? takePending(threadEnv) : "detached";
    gJavaVM->DetachCurrentThread();
  }).join();
  env->DeleteGlobalRef(global);
  return env->NewStringUTF(pending.c_str());
}

// ---- callbacks

PROBE(jboolean, protectWithEnv)(JNIEnv* env, jclass, jint fd) {
  return JNIUtils::protect(env, fd);
}

PROBE(jboolean, protectWithoutEnv)(JNIEnv*, jclass, jint fd) {
  return JNIUtils::protect(fd);
}

// {answer (1 true, 0 false), VM's GetEnv before, VM's GetEnv after} on a new native thread.
PROBE(jintArray, protectOnNativeThread)(JNIEnv* env, jclass, jint fd) {
  std::vector<jint> out;
  std::thread([&] {
    const jint before = vmGetEnv();
    out.push_back(JNIUtils::protect(fd));
    out.push_back(before);
    out.push_back(vmGetEnv());
  }).join();
  return intArray(env, out);
}

PROBE(void, logPacketWithEnv)(JNIEnv* env, jclass, jbyteArray data) {
  std::vector<unsigned char> bytes = bytesOf(env, data);
  JNIUtils::logPacket(env, bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// Many packets within one native call, as a loop thread hands them: every call must free
// its array's local reference (-Xcheck:jni reports a frame that holds too many).
PROBE(void, logPacketRepeatedly)(JNIEnv* env, jclass, jbyteArray data, jint times) {
  std::vector<unsigned char> bytes = bytesOf(env, data);
  for (jint i = 0; i < times && !env->ExceptionCheck(); ++i)
    JNIUtils::logPacket(env, bytes.data(), static_cast<unsigned int>(bytes.size()));
}

PROBE(void, logPacketWithoutEnv)(JNIEnv* env, jclass, jbyteArray data) {
  std::vector<unsigned char> bytes = bytesOf(env, data);
  JNIUtils::logPacket(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// {VM's GetEnv before, VM's GetEnv after} around logPacket on a new native thread.
PROBE(jintArray, logPacketOnNativeThread)(JNIEnv* env, jclass, jbyteArray data) {
  std::vector<unsigned char> bytes = bytesOf(env, data);
  std::vector<jint> out;
  std::thread([&] {
    out.push_back(vmGetEnv());
    JNIUtils::logPacket(bytes.data(), static_cast<unsigned int>(bytes.size()));
    out.push_back(vmGetEnv());
  }).join();
  return intArray(env, out);
}

// ---- error counters

PROBE(jint, incrementCounter)(JNIEnv*, jclass, jint type, jint detail) {
  return static_cast<jint>(
      ErrorStorage::incrementCounter(static_cast<ErrorStorage::ErrorType>(type), detail));
}

// Every enumerator of ErrorStorage::ErrorType, in declaration order.
PROBE(jintArray, errorTypes)(JNIEnv* env, jclass) {
  using E = ErrorStorage;
  return intArray(env, {E::ERR_TUN_UDP_SEND,
                        E::ERR_LOCAL_UDP_SOCKET,
                        E::ERR_LOCAL_UDP_CONNECT,
                        E::ERR_TCP_UNKNOWN_FLOW,
                        E::ERR_TUN_TCP_WRITE,
                        E::ERR_TUN_TCP_SHORT_WRITE,
                        E::ERR_TUN_SELECT,
                        E::ERR_TUN_READ,
                        E::ERR_UDP_SOCKET,
                        E::ERR_UDP_CTRL_BIND,
                        E::ERR_UDP_FLOW_ALLOC,
                        E::ERR_UDP_PROTECT,
                        E::ERR_UDP_REMOTE_RECV,
                        E::ERR_UDP_BUILD_REPLY,
                        E::ERR_UDP_CTRL_RECV,
                        E::ERR_UDP_CTRL_UNKNOWN,
                        E::ERR_UDP_SOCKET_INVALID,
                        E::ERR_UDP_INVALID_LENGTH,
                        E::ERR_UDP_SENDTO,
                        E::ERR_UDP_TUN_WRITE,
                        E::ERR_UDP_TUN_SHORT_WRITE,
                        E::ERR_UDP_SELECT,
                        E::ERR_UDP_CTRL_FOREIGN_SENDER,
                        E::ERR_UDP_FOREIGN_ANSWER,
                        E::ERR_UDP_ANSWER_TRUNCATED,
                        E::ERR_UDP_CTRL_OVERFLOW,
                        E::ERR_UDP_FLOW_EVICTED,
                        E::ERR_UDP_SEND_DROPPED,
                        E::ERR_ICMP_SOCKET,
                        E::ERR_ICMP_SEND,
                        E::ERR_ICMP_FOREIGN_REPLY,
                        E::ERR_ICMP_REPLY_DROPPED,
                        E::ERR_ICMP_ERROR_QUEUE,
                        E::ERR_TCP_FOREIGN_ANSWER,
                        E::ERR_TCP_NO_PROXY_PORT,
                        E::ERR_IPV6_NOT_CARRIED,
                        E::ERR_FRAGMENT_DROPPED,
                        E::ERR_TUN_OWN_ADDRESS,
                        E::ERR_ICMP_ERROR_RELAYED,
                        E::ERR_ICMP_ERROR_LIMITED,
                        E::ERR_ICMP_ERROR_UNMAPPED,
                        E::ERR_INVALID_PACKET});
}

// Writes one cell of the matrix directly. Only while nothing else counts.
PROBE(jboolean, setCounter)(JNIEnv*, jclass, jint index, jint value) {
  static uint32_t* matrix = findCounterMatrix();
  if (matrix == nullptr || index < 0 || index >= ErrorStorage::kCounters) return JNI_FALSE;
  matrix[index] = static_cast<uint32_t>(value);
  return JNI_TRUE;
}

// Starts two native threads that count (ownA, 0..2) and (ownB, 0..2) in turn with the
// shared cell (shared, 7), and returns once both count.
PROBE(void, startCounting)(JNIEnv*, jclass, jint ownA, jint ownB, jint shared) {
  gCounting = new Counting;
  const auto a = static_cast<ErrorStorage::ErrorType>(ownA);
  const auto b = static_cast<ErrorStorage::ErrorType>(ownB);
  const auto s = static_cast<ErrorStorage::ErrorType>(shared);
  gCounting->threads[0] = std::thread(countUntilStopped, 0, a, s);
  gCounting->threads[1] = std::thread(countUntilStopped, 1, b, s);
  while (gCounting->started.load() < 2) std::this_thread::yield();
}

// Stops the counting threads and answers their tallies: thread A's details 0..2 and
// shared cell, then thread B's.
PROBE(jlongArray, stopCounting)(JNIEnv* env, jclass) {
  gCounting->stop.store(true);
  for (std::thread& t : gCounting->threads) t.join();
  std::vector<jlong> out;
  for (auto& thread : gCounting->tally)
    for (int64_t n : thread) out.push_back(n);
  delete gCounting;
  gCounting = nullptr;
  jlongArray array = env->NewLongArray(static_cast<jsize>(out.size()));
  env->SetLongArrayRegion(array, 0, static_cast<jsize>(out.size()), out.data());
  return array;
}

// ---- log capture

PROBE(void, captureBegin)(JNIEnv*, jclass) {
  kpxlog_capture_begin();
}

// The captured lines, each "priority<TAB>tag<TAB>text".
PROBE(jobjectArray, captureLines)(JNIEnv* env, jclass) {
  std::vector<kpxlog::Line> lines = kpxlog::captured();
  jclass string = env->FindClass("java/lang/String");
  jobjectArray out = env->NewObjectArray(static_cast<jsize>(lines.size()), string, nullptr);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string row =
        std::to_string(lines[i].prio) + "\t" + lines[i].tag + "\t" + lines[i].text;
    jstring s = env->NewStringUTF(row.c_str());
    env->SetObjectArrayElement(out, static_cast<jsize>(i), s);
    env->DeleteLocalRef(s);
  }
  env->DeleteLocalRef(string);
  return out;
}

// ---- the TCP redirect table

// Stores an entry through the exported setCacheEntry, as other native code may.
PROBE(void, setCacheEntry)(JNIEnv*, jclass, jint port, jint dstIP, jint dstPort) {
  setCacheEntry(static_cast<unsigned short>(port), static_cast<unsigned int>(dstIP),
                static_cast<unsigned short>(dstPort));
}

// Writes an entry straight into the exported g_tcpCache, without the library's functions.
PROBE(void, writeCacheEntry)(JNIEnv*, jclass, jint port, jint dstIP, jint dstPort) {
  TcpCacheEntry entry{1, static_cast<uint16_t>(dstPort), static_cast<uint32_t>(dstIP)};
  __atomic_store(&g_tcpCache[static_cast<uint16_t>(port)], &entry, __ATOMIC_RELEASE);
}
