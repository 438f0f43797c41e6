#include "tests/support/fake_jni.h"

#include <cstdarg>
#include <cstring>

namespace kpxtest {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
thread_local bool tAttached = false;
std::vector<std::vector<uint8_t>> gArrays;  // byte arrays, by index

FakeJvm& fj(JNIEnv* env) {
  return FakeJvm::from(env);
}

// Records a call of a function that JNI does not allow while an exception is pending.
void checkNotPending(FakeJvm& f, const char* function) {
  if (!f.pending.empty()) f.callsWhilePending.push_back(function);
}

jint JNICALL getEnv(JavaVM* vm, void** env, jint) {
  FakeJvm& f = FakeJvm::from(vm);
  Lock l(f.mutex);
  if (f.getEnvAnswer == JNI_EDETACHED && tAttached) {
    *env = f.env();
    return JNI_OK;
  }
  if (f.getEnvAnswer != JNI_OK) {
    *env = nullptr;
    return f.getEnvAnswer;
  }
  *env = f.env();
  return JNI_OK;
}

jint JNICALL attach(JavaVM* vm, void** env, void*) {
  FakeJvm& f = FakeJvm::from(vm);
  Lock l(f.mutex);
  ++f.attaches;
  if (f.attachAnswer != JNI_OK) return f.attachAnswer;
  tAttached = true;
  *env = f.env();
  return JNI_OK;
}

jint JNICALL detach(JavaVM* vm) {
  FakeJvm& f = FakeJvm::from(vm);
  Lock l(f.mutex);
  ++f.detaches;
  tAttached = false;
  return JNI_OK;
}

jclass JNICALL findClass(JNIEnv* env, const char* name) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  checkNotPending(f, "FindClass");
  f.foundClasses.push_back(name);
  if (!f.classes.count(name)) {
    f.pending = "java/lang/NoClassDefFoundError";
    return nullptr;
  }
  return static_cast<jclass>(f.makeRef(std::string("class:") + name));
}

jobject JNICALL newGlobalRef(JNIEnv* env, jobject obj) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  checkNotPending(f, "NewGlobalRef");
  if (obj == nullptr) return nullptr;
  ++f.globalRefsCreated;
  return f.makeRef(f.objectOf(obj));
}

void JNICALL deleteGlobalRef(JNIEnv* env, jobject obj) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  if (obj != nullptr) ++f.globalRefsDeleted;
  f.deletedGlobals.push_back(f.objectOf(obj));
}

void JNICALL deleteLocalRef(JNIEnv* env, jobject obj) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  if (obj != nullptr) ++f.localRefsDeleted;
}

jint JNICALL throwNew(JNIEnv* env, jclass cls, const char* message) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  checkNotPending(f, "ThrowNew");
  std::string name = f.nameOf(cls);
  f.thrown.push_back({name, message ? message : ""});
  f.pending = name;
  return JNI_OK;
}

jboolean JNICALL exceptionCheck(JNIEnv* env) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  return f.pending.empty() ? JNI_FALSE : JNI_TRUE;
}

jthrowable JNICALL exceptionOccurred(JNIEnv* env) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  if (f.pending.empty()) return nullptr;
  return static_cast<jthrowable>(f.makeRef("throwable:" + f.pending));
}

void JNICALL exceptionClear(JNIEnv* env) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  f.pending.clear();
}

jmethodID JNICALL getStaticMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  checkNotPending(f, "GetStaticMethodID");
  std::string key = f.nameOf(cls) + "." + name + " " + sig;
  if (!f.methods.count(key)) {
    f.pending = "java/lang/NoSuchMethodError";
    return nullptr;
  }
  return f.methodId(key);
}

jboolean JNICALL callStaticBooleanMethodV(JNIEnv* env, jclass cls, jmethodID id, va_list args) {
  FakeJvm& f = fj(env);
  std::function<jboolean(jclass, jmethodID, jint)> call;
  {
    Lock l(f.mutex);
    checkNotPending(f, "CallStaticBooleanMethod");
    ++f.calls;
    call = f.onBooleanCall;
  }
  jint fd = va_arg(args, jint);
  return call ? call(cls, id, fd) : JNI_FALSE;
}

void JNICALL callStaticVoidMethodV(JNIEnv* env, jclass, jmethodID, va_list args) {
  FakeJvm& f = fj(env);
  jobject array = va_arg(args, jobject);
  jboolean flag = static_cast<jboolean>(va_arg(args, int));
  std::function<void(const std::vector<uint8_t>&, jboolean)> call;
  std::vector<uint8_t> bytes;
  {
    Lock l(f.mutex);
    checkNotPending(f, "CallStaticVoidMethod");
    ++f.calls;
    call = f.onPacketCall;
    std::string key = f.objectOf(array);
    if (key.rfind("bytes:", 0) == 0) bytes = gArrays[std::stoul(key.substr(6))];
  }
  if (call) call(bytes, flag);
}

jbyteArray JNICALL newByteArray(JNIEnv* env, jsize length) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  checkNotPending(f, "NewByteArray");
  ++f.byteArraysMade;
  if (f.failNewByteArray) {
    f.pending = "java/lang/OutOfMemoryError";
    return nullptr;
  }
  gArrays.emplace_back(static_cast<size_t>(length));
  return static_cast<jbyteArray>(f.makeRef("bytes:" + std::to_string(gArrays.size() - 1)));
}

void JNICALL setByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len,
                                const jbyte* buf) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  checkNotPending(f, "SetByteArrayRegion");
  std::vector<uint8_t>& a = gArrays[std::stoul(f.objectOf(array).substr(6))];
  if (start < 0 || len < 0 || static_cast<size_t>(start) + len > a.size()) {
    f.pending = "java/lang/ArrayIndexOutOfBoundsException";
    return;
  }
  if (len > 0) std::memcpy(a.data() + start, buf, static_cast<size_t>(len));
}

jsize JNICALL getArrayLength(JNIEnv* env, jarray) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  checkNotPending(f, "GetArrayLength");
  return f.intArrayLength;
}

void JNICALL setIntArrayRegion(JNIEnv* env, jintArray, jsize start, jsize len, const jint* buf) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  checkNotPending(f, "SetIntArrayRegion");
  if (start < 0 || len < 0 || start + len > f.intArrayLength) {
    f.pending = "java/lang/ArrayIndexOutOfBoundsException";
    return;
  }
  if (f.intArray.size() < static_cast<size_t>(f.intArrayLength))
    f.intArray.resize(f.intArrayLength);
  std::memcpy(f.intArray.data() + start, buf, static_cast<size_t>(len) * sizeof(jint));
}

const char* JNICALL getStringUTFChars(JNIEnv* env, jstring s, jboolean* isCopy) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  checkNotPending(f, "GetStringUTFChars");
  ++f.stringsTaken;
  if (isCopy) *isCopy = JNI_TRUE;
  std::string text = f.objectOf(s).substr(7);  // "string:"
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void JNICALL releaseStringUTFChars(JNIEnv* env, jstring, const char* chars) {
  FakeJvm& f = fj(env);
  Lock l(f.mutex);
  ++f.stringsReleased;
  delete[] chars;
}

}  // namespace

FakeJvm::FakeJvm() {
  m_functions.FindClass = findClass;
  m_functions.NewGlobalRef = newGlobalRef;
  m_functions.DeleteGlobalRef = deleteGlobalRef;
  m_functions.DeleteLocalRef = deleteLocalRef;
  m_functions.ThrowNew = throwNew;
  m_functions.ExceptionCheck = exceptionCheck;
  m_functions.ExceptionOccurred = exceptionOccurred;
  m_functions.ExceptionClear = exceptionClear;
  m_functions.GetStaticMethodID = getStaticMethodID;
  m_functions.CallStaticBooleanMethodV = callStaticBooleanMethodV;
  m_functions.CallStaticVoidMethodV = callStaticVoidMethodV;
  m_functions.NewByteArray = newByteArray;
  m_functions.SetByteArrayRegion = setByteArrayRegion;
  m_functions.GetArrayLength = getArrayLength;
  m_functions.SetIntArrayRegion = setIntArrayRegion;
  m_functions.GetStringUTFChars = getStringUTFChars;
  m_functions.ReleaseStringUTFChars = releaseStringUTFChars;
  m_invoke.GetEnv = getEnv;
  m_invoke.AttachCurrentThread = attach;
  m_invoke.DetachCurrentThread = detach;
  m_env.env.functions = &m_functions;
  m_env.owner = this;
  m_vm.vm.functions = &m_invoke;
  m_vm.owner = this;
  for (const char* c :
       {"java/lang/RuntimeException", "java/net/SocketException", "java/lang/IllegalStateException",
        "java/lang/IllegalArgumentException", "java/lang/ArrayIndexOutOfBoundsException"})
    classes.insert(c);
}

FakeJvm::~FakeJvm() {
  tAttached = false;
}

void FakeJvm::addClass(const std::string& name) {
  Lock l(mutex);
  classes.insert(name);
}

void FakeJvm::addStaticMethod(const std::string& cls, const std::string& name,
                              const std::string& sig) {
  Lock l(mutex);
  classes.insert(cls);
  methods.insert(cls + "." + name + " " + sig);
}

jclass FakeJvm::localClass(const std::string& name) {
  Lock l(mutex);
  return static_cast<jclass>(makeRef("class:" + name));
}

jstring FakeJvm::localString(const std::string& text) {
  Lock l(mutex);
  return static_cast<jstring>(makeRef("string:" + text));
}

std::string FakeJvm::nameOf(jobject ref) const {
  Lock l(mutex);
  std::string key = objectOf(ref);
  size_t colon = key.find(':');
  return colon == std::string::npos ? "" : key.substr(colon + 1);
}

jobject FakeJvm::makeRef(const std::string& object) {
  m_refs.push_back(object);
  return reinterpret_cast<jobject>(static_cast<uintptr_t>(m_refs.size()) * 16);
}

std::string FakeJvm::objectOf(jobject ref) const {
  uintptr_t index = reinterpret_cast<uintptr_t>(ref) / 16;
  if (index == 0 || index > m_refs.size()) return "";
  return m_refs[index - 1];
}

jmethodID FakeJvm::methodId(const std::string& key) {
  m_methodKeys.push_back(key);
  return reinterpret_cast<jmethodID>(static_cast<uintptr_t>(m_methodKeys.size()) * 16);
}

std::string FakeJvm::methodOf(jmethodID id) const {
  Lock l(mutex);
  uintptr_t index = reinterpret_cast<uintptr_t>(id) / 16;
  if (index == 0 || index > m_methodKeys.size()) return "";
  return m_methodKeys[index - 1];
}

}  // namespace kpxtest
