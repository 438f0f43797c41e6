// Natives of com.kestrin.kpx.HostNatives: the system calls that the reference host makes on
// behalf of the VPN service it stands in for, and the heap figure of its leak checks. Every
// function runs on the calling Java thread and keeps no state; failures come back as
// java.io.IOException with the errno text.
#include <dirent.h>
#include <fcntl.h>
#include <jni.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef __ANDROID__
#include <android/log.h>
#endif

#define HOST_EXPORT extern "C" __attribute__((visibility("default")))

// Present only when a sanitizer runtime is loaded into the process: its allocator then
// serves every malloc, and glibc's arenas, which mallinfo2 reports, stay empty.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

void throwIo(JNIEnv* env, const char* what, int err) {
  char message[256];
  snprintf(message, sizeof(message), "%s: %s", what, strerror(err));
  jclass cls = env->FindClass("java/io/IOException");
  if (cls != nullptr) {
    env->ThrowNew(cls, message);
    env->DeleteLocalRef(cls);
  }
}

int openTunDevice(const char* name, int* err) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    *err = errno;
    close(fd);
    return -1;
  }
  return fd;
}

bool linkTarget(int dirFd, const char* entry, std::string* target) {
  char buffer[512];
  ssize_t n = readlinkat(dirFd, entry, buffer, sizeof(buffer) - 1);
  if (n < 0) return false;
  buffer[n] = '\0';
  *target = buffer;
  return true;
}

#ifdef __ANDROID__
// KPX_LOG_LEVEL's letter (V, D, I, W, E, F, S) as a priority of the platform's log;
// ANDROID_LOG_DEFAULT for none.
int logPriority(const char* level) {
  static const char kLetters[] = "VDIWEFS";
  if (level == nullptr || level[0] == '\0') return ANDROID_LOG_DEFAULT;
  const char* at = strchr(kLetters, toupper(static_cast<unsigned char>(level[0])));
  return at != nullptr ? ANDROID_LOG_VERBOSE + static_cast<int>(at - kLetters)
                       : ANDROID_LOG_DEFAULT;
}
#endif

}  // namespace

#ifdef __ANDROID__
// The platform's log writes a process's lines from the minimum priority that the process
// sets, INFO on a Linux host unless it sets one. KPX_LOG_LEVEL, which sets our own log
// layer's level elsewhere, sets that minimum here once the host is loaded.
HOST_EXPORT jint JNI_OnLoad(JavaVM*, void*) {
  int priority = logPriority(getenv("KPX_LOG_LEVEL"));
  if (priority != ANDROID_LOG_DEFAULT) __android_log_set_minimum_priority(priority);
  return JNI_VERSION_1_4;
}
#endif

// Opens the TUN device of that name (created beforehand, or made now) for one packet per
// read and write, with no packet-information prefix.
HOST_EXPORT jint Java_com_kestrin_kpx_HostNatives_openTun(JNIEnv* env, jclass, jstring name) {
  const char* chars = env->GetStringUTFChars(name, nullptr);
  if (chars == nullptr) return -1;
  int err = 0;
  int fd = openTunDevice(chars, &err);
  env->ReleaseStringUTFChars(name, chars);
  if (fd < 0) throwIo(env, "cannot open the TUN device", err);
  return fd;
}

HOST_EXPORT jint Java_com_kestrin_kpx_HostNatives_openForWriting(JNIEnv* env, jclass,
                                                                 jstring path) {
  const char* chars = env->GetStringUTFChars(path, nullptr);
  if (chars == nullptr) return -1;
  const int fd = open(chars, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = errno;
  env->ReleaseStringUTFChars(path, chars);
  if (fd < 0) throwIo(env, "cannot open the file", err);
  return fd;
}

HOST_EXPORT void Java_com_kestrin_kpx_HostNatives_closeFd(JNIEnv*, jclass, jint fd) {
  close(fd);
}

// Sets SO_MARK, which the policy routing of the device sends out of the uplink: what the
// platform's protection of a socket from the VPN comes down to. Needs CAP_NET_ADMIN.
HOST_EXPORT jint Java_com_kestrin_kpx_HostNatives_markSocket(JNIEnv*, jclass, jint fd, jint mark) {
  int value = mark;
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof(value)) < 0) return errno;
  return 0;
}

// The descriptor of a socket channel of the JDK, through its own getFDVal (JNI calls it past
// the module's encapsulation): Java gives no public way to reach it, and the protection of a
// socket needs it. Throws IOException for an object without one.
HOST_EXPORT jint Java_com_kestrin_kpx_HostNatives_channelFd(JNIEnv* env, jclass, jobject channel) {
  if (channel == nullptr) {
    throwIo(env, "no channel", EINVAL);
    return -1;
  }
  jclass cls = env->GetObjectClass(channel);
  jmethodID getFd = env->GetMethodID(cls, "getFDVal", "()I");
  env->DeleteLocalRef(cls);
  if (getFd == nullptr) {
    env->ExceptionClear();
    throwIo(env, "the channel shows no descriptor", ENOTSOCK);
    return -1;
  }
  return env->CallIntMethod(channel, getFd);
}

// Raises the soft descriptor limit to the hard one and opens /dev/null until the lowest
// free descriptor is at least `above`; returns the descriptors opened, which stay open.
HOST_EXPORT jintArray Java_com_kestrin_kpx_HostNatives_occupyDescriptors(JNIEnv* env, jclass,
                                                                         jint above) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<jint> opened;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      for (jint f : opened) close(f);
      throwIo(env, "cannot occupy descriptors", err);
      return nullptr;
    }
    opened.push_back(fd);
    if (fd >= above) break;
  }
  jintArray result = env->NewIntArray(static_cast<jsize>(opened.size()));
  if (result != nullptr)
    env->SetIntArrayRegion(result, 0, static_cast<jsize>(opened.size()), opened.data());
  return result;
}

// Lists the process's open descriptors, one "fd -> target" line each, in ascending order,
// leaving out the directory descriptor that the listing itself uses. Other threads may open
// and close descriptors meanwhile; the caller compares listings taken at rest.
HOST_EXPORT jstring Java_com_kestrin_kpx_HostNatives_listOpenFds(JNIEnv* env, jclass) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    throwIo(env, "cannot list /proc/self/fd", errno);
    return nullptr;
  }
  int own = dirfd(dir);
  std::vector<int> fds;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (int fd : fds) {
    std::string number = std::to_string(fd);
    std::string target;
    // A descriptor that another thread closed since readdir saw it is no longer open.
    if (linkTarget(own, number.c_str(), &target)) text += number + " -> " + target + "\n";
  }
  closedir(dir);
  return env->NewStringUTF(text.c_str());
}

// Bytes of C heap in use by the whole process: the sanitizer allocator's count when one
// is loaded, otherwise glibc's, summed over every arena (small blocks in use plus blocks
// that were given their own mapping).
HOST_EXPORT jlong Java_com_kestrin_kpx_HostNatives_heapInUse(JNIEnv*, jclass) {
  if (__sanitizer_get_current_allocated_bytes != nullptr)
    return static_cast<jlong>(__sanitizer_get_current_allocated_bytes());
  const struct mallinfo2 info = mallinfo2();
  return static_cast<jlong>(info.uordblks + info.hblkhd);
}

HOST_EXPORT jstring Java_com_kestrin_kpx_HostNatives_heapCounter(JNIEnv* env, jclass) {
  return env->NewStringUTF(
      __sanitizer_get_current_allocated_bytes != nullptr ? "sanitizer allocator" : "mallinfo2");
}

// Allocates count blocks of size bytes and hands their addresses to the caller, which
// gives them back to releaseHeap: a known amount of C heap, to show what the heap figure
// makes of it.
HOST_EXPORT jlongArray Java_com_kestrin_kpx_HostNatives_holdHeap(JNIEnv* env, jclass, jint count,
                                                                 jint size) {
  std::vector<jlong> blocks;
  for (jint i = 0; i < count; i++) {
    void* block = malloc(static_cast<size_t>(size));
    if (block == nullptr) break;
    memset(block, 0x6b, static_cast<size_t>(size));
    blocks.push_back(static_cast<jlong>(reinterpret_cast<uintptr_t>(block)));
  }
  jlongArray result = env->NewLongArray(static_cast<jsize>(blocks.size()));
  if (result != nullptr)
    env->SetLongArrayRegion(result, 0, static_cast<jsize>(blocks.size()), blocks.data());
  else
    for (jlong b : blocks) free(reinterpret_cast<void*>(static_cast<uintptr_t>(b)));
  return result;
}

HOST_EXPORT void Java_com_kestrin_kpx_HostNatives_releaseHeap(JNIEnv* env, jclass,
                                                              jlongArray blocks) {
  const jsize n = env->GetArrayLength(blocks);
  std::vector<jlong> addresses(static_cast<size_t>(n));
  env->GetLongArrayRegion(blocks, 0, n, addresses.data());
  for (jlong b : addresses) free(reinterpret_cast<void*>(static_cast<uintptr_t>(b)));
}

// Reads one byte past the end of a fresh heap block. It exists to show that a sanitized
// build reports such an access from inside the JVM; elsewhere it must never be called.
HOST_EXPORT jint Java_com_kestrin_kpx_HostNatives_sanitizerProbe(JNIEnv*, jclass, jint size) {
  auto* block = static_cast<volatile unsigned char*>(calloc(static_cast<size_t>(size), 1));
  if (block == nullptr) return -1;
  const int value = block[size];
  free(const_cast<unsigned char*>(block));
  return value;
}
