// Test support: a small stand-in for the Java VM's function tables, so native unit tests
// (also under sanitizers and qemu) can drive code that takes a JNIEnv or uses gJavaVM.
// It models classes by name, static methods by name and signature, references, pending
// exceptions and thread attachment, and records what the code asked of it.
#pragma once

#include <jni.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kpxtest {

struct Thrown {
  std::string cls;
  std::string message;
};

class FakeJvm {
 public:
  FakeJvm();
  ~FakeJvm();
  FakeJvm(const FakeJvm&) = delete;
  FakeJvm& operator=(const FakeJvm&) = delete;

  JNIEnv* env() { return &m_env.env; }
  JavaVM* vm() { return &m_vm.vm; }

  // A class that FindClass finds; a few java/lang and java/net classes exist from the start.
  void addClass(const std::string& name);
  // A static method that GetStaticMethodID finds.
  void addStaticMethod(const std::string& cls, const std::string& name, const std::string& sig);
  // A local reference to the class, as Java would pass it to a native method.
  jclass localClass(const std::string& name);
  // A local Java string.
  jstring localString(const std::string& text);
  // The name of the class or string behind any reference; "" for an unknown one.
  std::string nameOf(jobject ref) const;

  // Knobs.
  jint getEnvAnswer = JNI_OK;  // GetEnv's answer on any thread (JNI_EDETACHED: not attached)
  jint attachAnswer = JNI_OK;
  bool failNewByteArray = false;
  std::function<jboolean(jclass, jmethodID, jint)> onBooleanCall;           // "(I)Z" calls
  std::function<void(const std::vector<uint8_t>&, jboolean)> onPacketCall;  // "([BZ)V" calls

  // Records.
  std::vector<Thrown> thrown;  // ThrowNew calls, in order
  std::string pending;         // class of the pending exception, "" when none
  int attaches = 0;
  int detaches = 0;
  int globalRefsCreated = 0;
  int globalRefsDeleted = 0;
  int localRefsDeleted = 0;
  int stringsTaken = 0;
  int stringsReleased = 0;
  int calls = 0;                          // Java method calls of any kind
  std::vector<std::string> foundClasses;  // every FindClass name, in order
  std::vector<jint> intArray;             // target of SetIntArrayRegion
  jsize intArrayLength = 0;
  std::vector<std::string> deletedGlobals;  // object behind each DeleteGlobalRef, in order
  int byteArraysMade = 0;
  // Functions that JNI forbids while an exception is pending, called while one was.
  std::vector<std::string> callsWhilePending;

  // Internal: used by the function tables.
  struct EnvHolder {
    JNIEnv env;
    FakeJvm* owner;
  };
  struct VmHolder {
    JavaVM vm;
    FakeJvm* owner;
  };
  static FakeJvm& from(JNIEnv* env) { return *reinterpret_cast<EnvHolder*>(env)->owner; }
  static FakeJvm& from(JavaVM* vm) { return *reinterpret_cast<VmHolder*>(vm)->owner; }

  jobject makeRef(const std::string& object);
  std::string objectOf(jobject ref) const;
  jmethodID methodId(const std::string& key);
  std::string methodOf(jmethodID id) const;

  std::set<std::string> classes;
  std::set<std::string> methods;  // "cls.name sig"

  mutable std::recursive_mutex mutex;

 private:
  JNINativeInterface_ m_functions{};
  JNIInvokeInterface_ m_invoke{};
  EnvHolder m_env{};
  VmHolder m_vm{};
  std::vector<std::string> m_refs;  // reference handle - 1 -> object key
  std::vector<std::string> m_methodKeys;
};

}  // namespace kpxtest
