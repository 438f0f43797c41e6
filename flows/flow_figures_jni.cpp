// The natives of com.kestrin.kpx.FlowFigures: the pull of every flow's figures into one byte
// array, and the switch for new flows.
#include <jni.h>

#include <cstdlib>

#include "common/export.h"
#include "flows/flow_figures.h"

// The records of the flows ended since the previous pull and of the live flows, in the layout
// of flows/flow_figures.h; an empty array when there are none. Null, with an
// OutOfMemoryError pending, when the snapshot or the array could not be had: the ended flows
// then stay for the next pull, unless the array alone failed.
extern "C" KPX_EXPORT jbyteArray JNICALL Java_com_kestrin_kpx_FlowFigures_pullRecords(JNIEnv* env,
                                                                                      jclass) {
  size_t count = 0;
  unsigned char* records = pullFlowFigures(&count);
  if (records == nullptr) {
    jclass oom = env->FindClass("java/lang/OutOfMemoryError");
    if (oom != nullptr) {
      env->ThrowNew(oom, "no memory for the flow figures");
      env->DeleteLocalRef(oom);
    }
    return nullptr;
  }
  const auto length = static_cast<jsize>(count * FLOW_RECORD_SIZE);
  jbyteArray array = env->NewByteArray(length);
  if (array != nullptr)
    env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(records));
  std::free(records);
  return array;
}

extern "C" KPX_EXPORT void JNICALL Java_com_kestrin_kpx_FlowFigures_setEnabled(JNIEnv*, jclass,
                                                                               jboolean on) {
  setFlowFiguresEnabled(on == JNI_TRUE);
}
