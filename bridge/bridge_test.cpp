// The bridge against the fake Java VM: environments, references, load and unload,
// exceptions and both callbacks, with the exact log lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/callbacks.h"
#include "bridge/consts.h"
#include "bridge/jni_utils.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "tests/support/fake_jni.h"

extern "C" void Java_com_kestrin_kpx_NorvaneInitializer_nativeConfigureSocketProtectionMethod(
    JNIEnv*, jobject, jclass, jstring);
extern "C" void Java_com_kestrin_kpx_NorvaneInitializer_nativeConfigurePacketLogger(JNIEnv*,
                                                                                    jobject, jclass,
                                                                                    jstring);

namespace kpxlog {
void PrintTo(const Line& l, std::ostream* os) {
  *os << "{" << l.prio << ", \"" << l.tag << "\", \"" << l.text << "\"}";
}
}  // namespace kpxlog

namespace {

using kpxlog::Line;
using Lines = std::vector<Line>;

const std::string TAG = "[NDK] JNIUtils";
const std::string PROTECT_SIG = "(I)Z";
const std::string LOGGER_SIG = "([BZ)V";
const std::string ISE = "java/lang/IllegalStateException";
const std::string IAE = "java/lang/IllegalArgumentException";

Line debug(const std::string& text) {
  return {ANDROID_LOG_DEBUG, TAG, text};
}
Line error(const std::string& text) {
  return {ANDROID_LOG_ERROR, TAG, text};
}

// The bridge's state is process-wide; every test starts from the state of a fresh load.
void resetBridge() {
  gJavaVM = nullptr;
  JNIUtils::RuntimeException = nullptr;
  JNIUtils::SocketException = nullptr;
  g_protectSocketClass = nullptr;
  g_protectSocketMethodID = nullptr;
  g_logPacketClass = nullptr;
  g_logPacketMethodID = nullptr;
}

// Runs fn on a new native thread and waits for it.
template <typename Fn>
void onNativeThread(Fn fn) {
  std::thread t(fn);
  t.join();
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetBridge();
    gJavaVM = jvm.vm();
  }
  void TearDown() override { resetBridge(); }

  kpxtest::FakeJvm jvm;
};

// ---- getEnv / releaseEnv

struct EnvCase {
  const char* name;
  jint getEnvAnswer;
  jint attachAnswer;
  bool askFlag;
  bool expectEnv;
  bool expectFlag;
  int expectAttaches;
};

TEST(GetEnv, AnswersEveryVmReply) {
  const EnvCase cases[] = {
      {"attached, no flag", JNI_OK, JNI_OK, false, true, false, 0},
      {"attached, flag", JNI_OK, JNI_OK, true, true, false, 0},
      {"detached, flag", JNI_EDETACHED, JNI_OK, true, true, true, 1},
      {"detached, no flag", JNI_EDETACHED, JNI_OK, false, true, false, 1},
      {"version refused", JNI_EVERSION, JNI_OK, true, false, false, 0},
      {"other error", JNI_ERR, JNI_OK, true, false, false, 0},
      {"attach fails", JNI_EDETACHED, JNI_ERR, true, false, true, 1},
      {"attach fails, no flag", JNI_EDETACHED, JNI_ENOMEM, false, false, false, 1},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetBridge();
    kpxtest::FakeJvm jvm;
    jvm.getEnvAnswer = c.getEnvAnswer;
    jvm.attachAnswer = c.attachAnswer;
    gJavaVM = jvm.vm();
    bool flag = !c.expectFlag;  // so that the call must write it
    JNIEnv* env = getEnv(c.askFlag ? &flag : nullptr);
    EXPECT_EQ(env, c.expectEnv ? jvm.env() : nullptr);
    if (c.askFlag) {
      EXPECT_EQ(flag, c.expectFlag);
    }
    EXPECT_EQ(jvm.attaches, c.expectAttaches);
    EXPECT_EQ(jvm.detaches, 0);
    resetBridge();
  }
}

TEST(GetEnv, NoVmGivesNull) {
  resetBridge();
  bool flag = true;
  EXPECT_EQ(getEnv(&flag), nullptr);
  EXPECT_FALSE(flag);
}

TEST_F(BridgeTest, NativeThreadIsAttachedForOneOperationAndDetached) {
  jvm.getEnvAnswer = JNI_EDETACHED;
  bool attached = false;
  JNIEnv* env = nullptr;
  int attachesInside = -1;
  onNativeThread([&] {
    env = getEnv(&attached);
    attachesInside = jvm.attaches;
    // Attached now: a second getEnv on the same thread finds the environment.
    bool again = true;
    EXPECT_EQ(getEnv(&again), jvm.env());
    EXPECT_FALSE(again);
    releaseEnv(attached);
  });
  EXPECT_EQ(env, jvm.env());
  EXPECT_TRUE(attached);
  EXPECT_EQ(attachesInside, 1);
  EXPECT_EQ(jvm.attaches, 1);
  EXPECT_EQ(jvm.detaches, 1);
}

TEST(ReleaseEnv, FalseMakesNoJniCall) {
  resetBridge();
  JNIInvokeInterface_ noFunctions{};  // any call through it would crash
  JavaVM bare{&noFunctions};
  gJavaVM = &bare;
  releaseEnv(false);
  resetBridge();
}

TEST_F(BridgeTest, ReleaseEnvTrueDetaches) {
  releaseEnv(true);
  EXPECT_EQ(jvm.detaches, 1);
}

// ---- globalify / findClass

TEST(Globalify, NullMakesNoJniCall) {
  JNINativeInterface_ noFunctions{};  // any call through it would crash
  JNIEnv bare{&noFunctions};
  EXPECT_EQ(globalify(&bare, nullptr), nullptr);
}

TEST_F(BridgeTest, GlobalifyTradesTheLocalReferenceForAGlobalOne) {
  jclass local = jvm.localClass("com/example/Host");
  jobject global = globalify(jvm.env(), local);
  ASSERT_NE(global, nullptr);
  EXPECT_NE(global, local);
  EXPECT_EQ(jvm.nameOf(global), "com/example/Host");
  EXPECT_EQ(jvm.globalRefsCreated, 1);
  EXPECT_EQ(jvm.localRefsDeleted, 1);
}

TEST_F(BridgeTest, FindClassGivesAGlobalReference) {
  kpxlog::Capture capture;
  jclass cls = findClass(jvm.env(), "java/net/SocketException");
  EXPECT_EQ(jvm.nameOf(cls), "java/net/SocketException");
  EXPECT_EQ(jvm.globalRefsCreated, 1);
  EXPECT_EQ(jvm.localRefsDeleted, 1);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(BridgeTest, FindClassMissLogsTheNameAndLeavesTheVmErrorPending) {
  kpxlog::Capture capture;
  EXPECT_EQ(findClass(jvm.env(), "com/example/Missing"), nullptr);
  EXPECT_EQ(capture.lines(), (Lines{debug("Failed to find class 'com/example/Missing'")}));
  EXPECT_EQ(jvm.pending, "java/lang/NoClassDefFoundError");
  EXPECT_EQ(jvm.globalRefsCreated, 0);
}

// ---- JNI_OnLoad / JNI_OnUnload

TEST_F(BridgeTest, OnLoadLogsOneLineAndKeepsVmAndClasses) {
  gJavaVM = nullptr;
  kpxlog::Capture capture;
  EXPECT_EQ(JNI_OnLoad(jvm.vm(), nullptr), JNI_VERSION_1_4);
  EXPECT_EQ(capture.lines(), (Lines{debug("JNI_OnLoad called")}));
  EXPECT_EQ(gJavaVM, jvm.vm());
  EXPECT_EQ(jvm.nameOf(JNIUtils::RuntimeException), "java/lang/RuntimeException");
  EXPECT_EQ(jvm.nameOf(JNIUtils::SocketException), "java/net/SocketException");
  EXPECT_EQ(jvm.foundClasses,
            (std::vector<std::string>{"java/lang/RuntimeException", "java/net/SocketException"}));
  EXPECT_EQ(jvm.attaches, 0);
}

struct LoadFailure {
  const char* name;
  jint getEnvAnswer;
  const char* missingClass;
  Lines lines;
  std::vector<std::string> lookedUp;
  bool runtimeExceptionSet;
};

TEST(OnLoad, FailuresAnswerMinusOneAndStopAtTheFirstMissingClass) {
  const LoadFailure cases[] = {
      {"no environment",
       JNI_EVERSION,
       nullptr,
       {debug("JNI_OnLoad called"), error("Failed to get the java environment using getEnv()")},
       {},
       false},
      {"RuntimeException missing",
       JNI_OK,
       "java/lang/RuntimeException",
       {debug("JNI_OnLoad called"), debug("Failed to find class 'java/lang/RuntimeException'")},
       {"java/lang/RuntimeException"},
       false},
      {"SocketException missing",
       JNI_OK,
       "java/net/SocketException",
       {debug("JNI_OnLoad called"), debug("Failed to find class 'java/net/SocketException'")},
       {"java/lang/RuntimeException", "java/net/SocketException"},
       true},
  };
  for (const LoadFailure& c : cases) {
    SCOPED_TRACE(c.name);
    resetBridge();
    kpxtest::FakeJvm jvm;
    jvm.getEnvAnswer = c.getEnvAnswer;
    if (c.missingClass != nullptr) jvm.classes.erase(c.missingClass);
    kpxlog::Capture capture;
    EXPECT_EQ(JNI_OnLoad(jvm.vm(), nullptr), -1);
    EXPECT_EQ(capture.lines(), c.lines);
    EXPECT_EQ(jvm.foundClasses, c.lookedUp);
    EXPECT_EQ(gJavaVM, jvm.vm());
    EXPECT_EQ(JNIUtils::RuntimeException != nullptr, c.runtimeExceptionSet);
    EXPECT_EQ(JNIUtils::SocketException, nullptr);
    EXPECT_EQ(jvm.attaches, 0);
    resetBridge();
  }
}

TEST_F(BridgeTest, OnUnloadWithoutCallbacksReleasesExactlyTheTwoClasses) {
  ASSERT_EQ(JNI_OnLoad(jvm.vm(), nullptr), JNI_VERSION_1_4);
  kpxtest::FakeJvm other;
  gJavaVM = other.vm();
  kpxlog::Capture capture;
  JNI_OnUnload(jvm.vm(), nullptr);
  EXPECT_EQ(gJavaVM, jvm.vm());
  EXPECT_EQ(jvm.deletedGlobals, (std::vector<std::string>{"class:java/lang/RuntimeException",
                                                          "class:java/net/SocketException"}));
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(jvm.detaches, 0);
  // Nothing is reset: the classes stay as they were.
  EXPECT_NE(JNIUtils::SocketException, nullptr);
}

TEST_F(BridgeTest, OnUnloadReleasesTheCallbackClassesToo) {
  ASSERT_EQ(JNI_OnLoad(jvm.vm(), nullptr), JNI_VERSION_1_4);
  jvm.addStaticMethod("com/example/Guard", "protect", PROTECT_SIG);
  jvm.addStaticMethod("com/example/Sink", "log", LOGGER_SIG);
  JNIUtils::configureSocketProtectionMethod(jvm.env(), jvm.localClass("com/example/Guard"),
                                            "protect");
  JNIUtils::configurePacketLogger(jvm.env(), jvm.localClass("com/example/Sink"), "log");
  JNI_OnUnload(jvm.vm(), nullptr);
  EXPECT_EQ(jvm.deletedGlobals,
            (std::vector<std::string>{"class:java/lang/RuntimeException",
                                      "class:java/net/SocketException", "class:com/example/Sink",
                                      "class:com/example/Guard"}));
  EXPECT_NE(g_protectSocketClass, nullptr);
}

TEST_F(BridgeTest, OnUnloadWithoutEnvironmentReleasesNothing) {
  ASSERT_EQ(JNI_OnLoad(jvm.vm(), nullptr), JNI_VERSION_1_4);
  jvm.getEnvAnswer = JNI_EVERSION;
  JNI_OnUnload(jvm.vm(), nullptr);
  EXPECT_TRUE(jvm.deletedGlobals.empty());
}

// ---- throwException

TEST_F(BridgeTest, ThrowWithEnvironmentLogsAndRaises) {
  jclass cls = jvm.localClass("java/net/SocketException");
  kpxlog::Capture capture;
  JNIUtils::throwException(jvm.env(), cls, "TUN read failed");
  EXPECT_EQ(capture.lines(), (Lines{error("Throwing Native Exception!")}));
  ASSERT_EQ(jvm.thrown.size(), 1u);
  EXPECT_EQ(jvm.thrown[0].cls, "java/net/SocketException");
  EXPECT_EQ(jvm.thrown[0].message, "TUN read failed");
  EXPECT_EQ(jvm.pending, "java/net/SocketException");
}

TEST_F(BridgeTest, ThrowWithNullEnvironmentOnlyLogs) {
  kpxlog::Capture capture;
  JNIUtils::throwException(nullptr, jvm.localClass("java/net/SocketException"), "x");
  EXPECT_EQ(capture.lines(), (Lines{error("throwException - Called with null env!")}));
  EXPECT_TRUE(jvm.thrown.empty());
}

struct ThrowCase {
  const char* name;
  jint getEnvAnswer;
  jint attachAnswer;
  bool raised;
  int attaches;
  int detaches;
};

TEST(ThrowWithoutEnvironment, AttachesOnlyWhatItMustAndDetachesIt) {
  const ThrowCase cases[] = {
      {"native thread", JNI_EDETACHED, JNI_OK, true, 1, 1},
      {"attached thread", JNI_OK, JNI_OK, true, 0, 0},
      {"attach fails", JNI_EDETACHED, JNI_ERR, false, 1, 0},
  };
  for (const ThrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetBridge();
    kpxtest::FakeJvm jvm;
    jvm.getEnvAnswer = c.getEnvAnswer;
    jvm.attachAnswer = c.attachAnswer;
    gJavaVM = jvm.vm();
    jclass cls = jvm.localClass("java/net/SocketException");
    kpxlog::Capture capture;
    onNativeThread([&] { JNIUtils::throwException(cls, "UDP select failed"); });
    EXPECT_EQ(capture.lines(), (Lines{error(c.raised ? "Throwing Native Exception!"
                                                     : "throwException - Called with null env!")}));
    ASSERT_EQ(jvm.thrown.size(), c.raised ? 1u : 0u);
    if (c.raised) {
      EXPECT_EQ(jvm.thrown[0].message, "UDP select failed");
    }
    EXPECT_EQ(jvm.attaches, c.attaches);
    EXPECT_EQ(jvm.detaches, c.detaches);
    resetBridge();
  }
}

TEST(Consts, TextsAreExact) {
  const std::pair<const char*, const char*> cases[] = {
      {Consts::Java::RUNTIME_EXCEPTION_CLASS, "java/lang/RuntimeException"},
      {Consts::Java::SOCKET_EXCEPTION_CLASS, "java/net/SocketException"},
      {Consts::Java::ILLEGAL_STATE_EXCEPTION, "java/lang/IllegalStateException"},
      {Consts::Java::ILLEGAL_ARGUMENT_EXCEPTION, "java/lang/IllegalArgumentException"},
      {Consts::Java::SOCKET_PROTECTION_METHOD_SIGNATURE, "(I)Z"},
      {Consts::Java::PACKET_LOGGING_METHOD_SIGNATURE, "([BZ)V"},
      {Consts::Java::ERROR_STORAGE_CLASS, "com/kestrin/android/dravik/service/vpn/ErrorStorage"},
      {Consts::Java::ERROR_STORAGE_ADD_SAMPLE_FUNCTION, "addSample"},
      {Consts::Java::ERROR_STORAGE_ADD_SAMPLE_SIGNATURE, "([BZ)V"},
      {Consts::Exception::TUN_READ_ERROR, "TUN read failed"},
      {Consts::Exception::TUN_SELECT_ERROR, "TUN select failed"},
      {Consts::Exception::UDP_READ_ERROR, "UDP read failed"},
      {Consts::Exception::UDP_SELECT_ERROR, "UDP select failed"},
      {Consts::Exception::UDP_CTRL_BIND_ERROR, "UDP control socket bind has failed"},
      {Consts::Exception::UDP_CTRL_SOCKET_ERROR, "UDP control socket creation has failed"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.first, c.second);
}

// ---- callback configuration

enum class Callback { Protect, Logger };

struct CallbackInfo {
  Callback which;
  const char* signature;
  const char* label;
  jclass* cls;
  jmethodID* method;
  void (*configure)(JNIEnv*, jclass, const char*);
};

const CallbackInfo PROTECT{Callback::Protect,
                           "(I)Z",
                           "configureFileDescriptorProtectMethod",
                           &g_protectSocketClass,
                           &g_protectSocketMethodID,
                           JNIUtils::configureSocketProtectionMethod};
const CallbackInfo LOGGER{Callback::Logger,        "([BZ)V",
                          "configurePacketLogger", &g_logPacketClass,
                          &g_logPacketMethodID,    JNIUtils::configurePacketLogger};

class CallbackTest : public BridgeTest {
 protected:
  // Declares className.name with the callback's signature and configures it.
  void configure(const CallbackInfo& cb, const std::string& className, const char* name) {
    jvm.addStaticMethod(className, name, cb.signature);
    cb.configure(jvm.env(), jvm.localClass(className), name);
  }
  void clearRecords() {
    jvm.thrown.clear();
    jvm.pending.clear();
    jvm.deletedGlobals.clear();
  }
  // Back to a fresh load for the next case of a table.
  void freshCase() {
    resetBridge();
    gJavaVM = jvm.vm();
    clearRecords();
    jvm.callsWhilePending.clear();
  }
};

TEST_F(CallbackTest, BothCallbacksInEitherOrderFromDifferentClasses) {
  for (bool protectFirst : {true, false}) {
    SCOPED_TRACE(protectFirst ? "protection first" : "logger first");
    freshCase();
    jvm.addStaticMethod("com/example/Guard", "shield", PROTECT_SIG);
    jvm.addStaticMethod("com/example/Sink", "record", LOGGER_SIG);
    const int localsBefore = jvm.localRefsDeleted;
    kpxlog::Capture capture;
    auto guard = [&] {
      JNIUtils::configureSocketProtectionMethod(jvm.env(), jvm.localClass("com/example/Guard"),
                                                "shield");
    };
    auto sink = [&] {
      JNIUtils::configurePacketLogger(jvm.env(), jvm.localClass("com/example/Sink"), "record");
    };
    if (protectFirst) {
      guard();
      sink();
    } else {
      sink();
      guard();
    }
    EXPECT_TRUE(jvm.thrown.empty());
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(jvm.nameOf(g_protectSocketClass), "com/example/Guard");
    EXPECT_EQ(jvm.methodOf(g_protectSocketMethodID), "com/example/Guard.shield (I)Z");
    EXPECT_EQ(jvm.nameOf(g_logPacketClass), "com/example/Sink");
    EXPECT_EQ(jvm.methodOf(g_logPacketMethodID), "com/example/Sink.record ([BZ)V");
    EXPECT_EQ(jvm.localRefsDeleted, localsBefore);  // the caller's references stay its own
  }
}

TEST_F(CallbackTest, SecondConfigurationIsRefusedAndChangesNothing) {
  for (const CallbackInfo* cb : {&PROTECT, &LOGGER}) {
    for (bool firstFound : {true, false}) {
      SCOPED_TRACE(std::string(cb->label) + (firstFound ? " after success" : " after refusal"));
      freshCase();
      if (firstFound) {
        configure(*cb, "com/example/First", "first");
      } else {
        cb->configure(jvm.env(), jvm.localClass("com/example/First"), "absent");
      }
      const jclass cls = *cb->cls;
      const jmethodID method = *cb->method;
      clearRecords();
      kpxlog::Capture capture;
      configure(*cb, "com/example/Second", "again");
      EXPECT_EQ(capture.lines(), (Lines{error(std::string("Oops: method 'again(") + cb->signature +
                                              ")' has already been configured"),
                                        error("Throwing Native Exception!")}));
      ASSERT_EQ(jvm.thrown.size(), 1u);
      EXPECT_EQ(jvm.thrown[0].cls, ISE);
      EXPECT_EQ(jvm.thrown[0].message, "Static method already configured");
      EXPECT_EQ(jvm.pending, ISE);
      EXPECT_EQ(*cb->cls, cls);
      EXPECT_EQ(*cb->method, method);
      EXPECT_EQ(jvm.nameOf(*cb->cls), "com/example/First");
      EXPECT_EQ(jvm.deletedGlobals, (std::vector<std::string>{"class:" + ISE}));
      EXPECT_TRUE(jvm.callsWhilePending.empty());
    }
  }
}

struct NotFoundCase {
  const CallbackInfo* cb;
  const char* declaredSignature;  // the name exists only with this signature; null: not at all
};

TEST_F(CallbackTest, MethodNotFoundRaisesIllegalArgumentAndKeepsTheClass) {
  const NotFoundCase cases[] = {
      {&PROTECT, nullptr}, {&PROTECT, "(J)Z"}, {&PROTECT, "(I)V"},
      {&LOGGER, nullptr},  {&LOGGER, "([B)V"}, {&LOGGER, "([BI)V"},
  };
  for (const NotFoundCase& c : cases) {
    SCOPED_TRACE(std::string(c.cb->label) + " " +
                 (c.declaredSignature ? c.declaredSignature : "-"));
    freshCase();
    if (c.declaredSignature != nullptr)
      jvm.addStaticMethod("com/example/Host", "handler", c.declaredSignature);
    kpxlog::Capture capture;
    c.cb->configure(jvm.env(), jvm.localClass("com/example/Host"), "handler");
    EXPECT_EQ(capture.lines(),
              (Lines{error(std::string(c.cb->label) + ": Can't find static method 'handler(" +
                           c.cb->signature + ")' in class"),
                     error("Throwing Native Exception!")}));
    ASSERT_EQ(jvm.thrown.size(), 1u);
    EXPECT_EQ(jvm.thrown[0].cls, IAE);
    EXPECT_EQ(jvm.thrown[0].message, "Can't find static method");
    EXPECT_EQ(jvm.pending, IAE);  // the VM's NoSuchMethodError was cleared first
    EXPECT_TRUE(jvm.callsWhilePending.empty());
    EXPECT_EQ(jvm.nameOf(*c.cb->cls), "com/example/Host");
    EXPECT_EQ(*c.cb->method, nullptr);
    EXPECT_EQ(jvm.deletedGlobals, (std::vector<std::string>{"class:" + IAE}));
  }
}

struct NullCase {
  const CallbackInfo* cb;
  bool nullClass;
  const char* loggedName;
};

TEST_F(CallbackTest, NullClassOrNameIsRefusedAndLeavesTheCallbackFree) {
  const NullCase cases[] = {
      {&PROTECT, true, "handler"},
      {&PROTECT, false, "(null)"},
      {&LOGGER, true, "handler"},
      {&LOGGER, false, "(null)"},
  };
  for (const NullCase& c : cases) {
    SCOPED_TRACE(std::string(c.cb->label) + (c.nullClass ? " null class" : " null name"));
    freshCase();
    kpxlog::Capture capture;
    c.cb->configure(jvm.env(), c.nullClass ? nullptr : jvm.localClass("com/example/Host"),
                    c.nullClass ? "handler" : nullptr);
    EXPECT_EQ(capture.lines(),
              (Lines{error(std::string(c.cb->label) + ": Can't find static method '" +
                           c.loggedName + "(" + c.cb->signature + ")' in class"),
                     error("Throwing Native Exception!")}));
    ASSERT_EQ(jvm.thrown.size(), 1u);
    EXPECT_EQ(jvm.thrown[0].cls, IAE);
    EXPECT_EQ(*c.cb->cls, nullptr);
    EXPECT_EQ(*c.cb->method, nullptr);
    // The callback can still be configured properly.
    clearRecords();
    configure(*c.cb, "com/example/Host", "handler");
    EXPECT_TRUE(jvm.thrown.empty());
    EXPECT_NE(*c.cb->method, nullptr);
  }
}

TEST_F(CallbackTest, ExportsReleaseTheNameAfterSuccessAndAfterRefusal) {
  jvm.addStaticMethod("com/example/Guard", "protect", PROTECT_SIG);
  auto protectExport = [&](const char* name) {
    Java_com_kestrin_kpx_NorvaneInitializer_nativeConfigureSocketProtectionMethod(
        jvm.env(), nullptr, jvm.localClass("com/example/Guard"), jvm.localString(name));
  };
  protectExport("protect");
  EXPECT_TRUE(jvm.thrown.empty());
  EXPECT_EQ(jvm.methodOf(g_protectSocketMethodID), "com/example/Guard.protect (I)Z");
  EXPECT_EQ(jvm.stringsTaken, 1);
  EXPECT_EQ(jvm.stringsReleased, 1);
  protectExport("protect");
  ASSERT_EQ(jvm.thrown.size(), 1u);
  EXPECT_EQ(jvm.thrown[0].cls, ISE);
  EXPECT_EQ(jvm.stringsReleased, 2);

  clearRecords();
  Java_com_kestrin_kpx_NorvaneInitializer_nativeConfigurePacketLogger(
      jvm.env(), nullptr, jvm.localClass("com/example/Guard"), jvm.localString("absent"));
  ASSERT_EQ(jvm.thrown.size(), 1u);
  EXPECT_EQ(jvm.thrown[0].cls, IAE);
  EXPECT_EQ(jvm.stringsTaken, 3);
  EXPECT_EQ(jvm.stringsReleased, 3);
}

TEST_F(CallbackTest, ExportWithNullNameTakesNoStringAndRefuses) {
  Java_com_kestrin_kpx_NorvaneInitializer_nativeConfigurePacketLogger(
      jvm.env(), nullptr, jvm.localClass("com/example/Sink"), nullptr);
  ASSERT_EQ(jvm.thrown.size(), 1u);
  EXPECT_EQ(jvm.thrown[0].cls, IAE);
  EXPECT_EQ(jvm.stringsTaken, 0);
  EXPECT_EQ(g_logPacketClass, nullptr);
}

// ---- protect

TEST_F(CallbackTest, ProtectWithoutUsableMethodAnswersFalseWithoutJava) {
  {
    kpxlog::Capture capture;
    EXPECT_FALSE(JNIUtils::protect(jvm.env(), 5));  // not configured
    EXPECT_FALSE(JNIUtils::protect(5));
    EXPECT_TRUE(capture.lines().empty());
  }
  JNIUtils::configureSocketProtectionMethod(jvm.env(), jvm.localClass("com/example/Guard"),
                                            "absent");
  jvm.pending.clear();
  kpxlog::Capture capture;
  EXPECT_FALSE(JNIUtils::protect(jvm.env(), 5));  // refused configuration
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(jvm.calls, 0);
}

TEST_F(CallbackTest, ProtectWithNullEnvironmentAnswersFalseSilently) {
  configure(PROTECT, "com/example/Guard", "protect");
  jvm.onBooleanCall = [](jclass, jmethodID, jint) { return static_cast<jboolean>(JNI_TRUE); };
  kpxlog::Capture capture;
  EXPECT_FALSE(JNIUtils::protect(nullptr, 5));
  EXPECT_EQ(jvm.calls, 0);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(CallbackTest, ProtectAnswersExactlyWhatJavaAnswered) {
  configure(PROTECT, "com/example/Guard", "protect");
  struct Answer {
    jint fd;
    jboolean java;
    bool expected;
  };
  const Answer answers[] = {{3, JNI_TRUE, true},
                            {4, JNI_FALSE, false},
                            {1023, 2, true},
                            {0, 0xff, true},
                            {77, JNI_FALSE, false}};
  for (const Answer& a : answers) {
    jint seenFd = -1;
    jclass seenClass = nullptr;
    jmethodID seenMethod = nullptr;
    jvm.onBooleanCall = [&](jclass cls, jmethodID id, jint fd) {
      seenClass = cls;
      seenMethod = id;
      seenFd = fd;
      return a.java;
    };
    EXPECT_EQ(JNIUtils::protect(jvm.env(), a.fd), a.expected) << "fd " << a.fd;
    EXPECT_EQ(seenFd, a.fd);
    EXPECT_EQ(seenClass, g_protectSocketClass);
    EXPECT_EQ(seenMethod, g_protectSocketMethodID);
  }
  EXPECT_EQ(jvm.calls, 5);
}

TEST_F(CallbackTest, ProtectionMethodThatThrowsIsARefusalAndItsExceptionIsCleared) {
  configure(PROTECT, "com/example/Guard", "protect");
  jvm.onBooleanCall = [&](jclass, jmethodID, jint) {
    jvm.pending = "java/lang/SecurityException";
    return static_cast<jboolean>(JNI_TRUE);  // whatever the call returns, it threw
  };
  EXPECT_FALSE(JNIUtils::protect(jvm.env(), 9));
  EXPECT_EQ(jvm.pending, "");
  // The environment is usable again right away.
  jvm.onBooleanCall = [](jclass, jmethodID, jint) { return static_cast<jboolean>(JNI_TRUE); };
  EXPECT_TRUE(JNIUtils::protect(jvm.env(), 9));
  EXPECT_TRUE(jvm.callsWhilePending.empty());
}

TEST_F(CallbackTest, ProtectWithoutEnvironmentAttachesANativeThreadForOneCall) {
  configure(PROTECT, "com/example/Guard", "protect");
  jvm.getEnvAnswer = JNI_EDETACHED;
  jvm.onBooleanCall = [](jclass, jmethodID, jint fd) {
    return static_cast<jboolean>(fd == 12 ? JNI_TRUE : JNI_FALSE);
  };
  bool answer12 = false;
  bool answer13 = true;
  onNativeThread([&] {
    answer12 = JNIUtils::protect(12);
    answer13 = JNIUtils::protect(13);
  });
  EXPECT_TRUE(answer12);
  EXPECT_FALSE(answer13);
  EXPECT_EQ(jvm.attaches, 2);
  EXPECT_EQ(jvm.detaches, 2);

  jvm.attachAnswer = JNI_ERR;
  kpxlog::Capture capture;
  bool answer = true;
  onNativeThread([&] { answer = JNIUtils::protect(12); });
  EXPECT_FALSE(answer);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(jvm.detaches, 2);
}

// ---- logPacket

// The only test that calls logPacket without a usable logger: the notice is shown once
// in the life of the process.
TEST_F(CallbackTest, LoggerNoticeOncePerProcessAlsoAfterARefusedLookup) {
  unsigned char data[4] = {1, 2, 3, 4};
  kpxlog::Capture capture;
  JNIUtils::logPacket(jvm.env(), data, sizeof data);
  JNIUtils::logPacket(jvm.env(), data, sizeof data);
  JNIUtils::logPacket(data, sizeof data);
  EXPECT_EQ(capture.lines(),
            (Lines{{ANDROID_LOG_INFO, TAG, "logPacket - no packet logger configured"}}));
  JNIUtils::configurePacketLogger(jvm.env(), jvm.localClass("com/example/Sink"), "absent");
  jvm.pending.clear();
  kpxlog::Capture again;
  JNIUtils::logPacket(jvm.env(), data, sizeof data);
  EXPECT_TRUE(again.lines().empty());
  EXPECT_EQ(jvm.byteArraysMade, 0);
  EXPECT_EQ(jvm.calls, 0);
}

TEST_F(CallbackTest, LoggerGetsACopyOfTheBytesAndFalse) {
  configure(LOGGER, "com/example/Sink", "record");
  for (unsigned int length : {0u, 1u, 60u, 2000u}) {
    SCOPED_TRACE(length);
    std::vector<unsigned char> data(length);
    for (unsigned int i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
    std::vector<uint8_t> seen = {0xee};
    jboolean flag = JNI_TRUE;
    int calls = 0;
    jvm.onPacketCall = [&](const std::vector<uint8_t>& bytes, jboolean f) {
      seen = bytes;
      flag = f;
      ++calls;
    };
    const int localsBefore = jvm.localRefsDeleted;
    JNIUtils::logPacket(jvm.env(), data.data(), length);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, std::vector<uint8_t>(data.begin(), data.end()));
    EXPECT_EQ(flag, JNI_FALSE);
    EXPECT_EQ(jvm.localRefsDeleted, localsBefore + 1);  // the array's reference
  }
}

TEST_F(CallbackTest, LoggerNotCalledWithoutEnvironmentOrArray) {
  configure(LOGGER, "com/example/Sink", "record");
  unsigned char data[2] = {9, 9};
  {
    kpxlog::Capture capture;
    JNIUtils::logPacket(nullptr, data, sizeof data);
    EXPECT_EQ(capture.lines(), (Lines{error("logPacket - Called with null env!")}));
  }
  {
    jvm.getEnvAnswer = JNI_EDETACHED;
    jvm.attachAnswer = JNI_ERR;
    kpxlog::Capture capture;
    onNativeThread([&] { JNIUtils::logPacket(data, sizeof data); });
    EXPECT_EQ(capture.lines(), (Lines{error("logPacket - Called with null env!")}));
    EXPECT_EQ(jvm.detaches, 0);
    jvm.getEnvAnswer = JNI_OK;
  }
  {
    jvm.failNewByteArray = true;
    kpxlog::Capture capture;
    JNIUtils::logPacket(jvm.env(), data, sizeof data);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(jvm.pending, "java/lang/OutOfMemoryError");
  }
  EXPECT_EQ(jvm.calls, 0);
}

TEST_F(CallbackTest, LoggerWithoutEnvironmentAttachesANativeThreadForOneCall) {
  configure(LOGGER, "com/example/Sink", "record");
  jvm.getEnvAnswer = JNI_EDETACHED;
  std::vector<uint8_t> seen;
  jvm.onPacketCall = [&](const std::vector<uint8_t>& bytes, jboolean) { seen = bytes; };
  unsigned char data[3] = {0x45, 0x00, 0x1c};
  onNativeThread([&] { JNIUtils::logPacket(data, sizeof data); });
  EXPECT_EQ(seen, (std::vector<uint8_t>{0x45, 0x00, 0x1c}));
  EXPECT_EQ(jvm.attaches, 1);
  EXPECT_EQ(jvm.detaches, 1);
}

}  // namespace
