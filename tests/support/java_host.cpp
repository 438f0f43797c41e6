#include "tests/support/java_host.h"

#include <cstdlib>
#include <mutex>

#include "bridge/callbacks.h"
#include "bridge/jni_utils.h"
#include "log/rate_limit.h"

extern "C" jint JNI_OnLoad(JavaVM* vm, void* reserved);

namespace kpxtest {

std::atomic<int> protectCalls{0};

namespace {

std::mutex g_protectMutex;
std::function<bool(int fd)> g_protectAnswer;

FakeJvm* makeHost() {
  static FakeJvm jvm;
  jvm.addClass("com/kestrin/kpx/TestHost");
  jvm.addStaticMethod("com/kestrin/kpx/TestHost", "protect", "(I)Z");
  jvm.onBooleanCall = [](jclass, jmethodID, jint fd) -> jboolean {
    ++protectCalls;
    std::lock_guard<std::mutex> lock(g_protectMutex);
    return !g_protectAnswer || g_protectAnswer(fd) ? JNI_TRUE : JNI_FALSE;
  };
  JNI_OnLoad(jvm.vm(), nullptr);
  JNIUtils::configureSocketProtectionMethod(jvm.env(), jvm.localClass("com/kestrin/kpx/TestHost"),
                                            "protect");
  // More stand-ins for the Internet; the namespace is the tests' own.
  if (std::system("ip addr add 198.51.100.7/32 dev lo && ip addr add 9.9.9.9/32 dev lo && "
                  "ip -6 addr add 2001:db8:5::7/128 dev lo nodad && "
                  "ip -6 addr add 2001:db8:5::8/128 dev lo nodad && "
                  "ip -6 addr add 2620:fe::fe/128 dev lo nodad") != 0)
    std::abort();
  return &jvm;
}

}  // namespace

FakeJvm& host() {
  static FakeJvm* jvm = makeHost();
  return *jvm;
}

void setProtectAnswer(std::function<bool(int fd)> answer) {
  std::lock_guard<std::mutex> lock(g_protectMutex);
  g_protectAnswer = std::move(answer);
}

FakeJvm& freshHost() {
  FakeJvm& jvm = host();
  std::lock_guard<std::mutex> lock(g_protectMutex);
  g_protectAnswer = nullptr;
  protectCalls = 0;
  jvm.thrown.clear();
  jvm.pending.clear();
  LogRateLimiter::resetAll();
  return jvm;
}

}  // namespace kpxtest
