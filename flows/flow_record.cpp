// The record's bytes (flows/flow_figures.h): pure code, which the JVM tests' library builds
// too, so that the Java parser is shown the very bytes that the pull writes.
#include <cstring>

#include "flows/flow_figures.h"

namespace {

void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

void put64(unsigned char* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v >> 32));
  put32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace

void setFlowAddresses4(FlowIdentity* id, uint32_t app, uint32_t dst) {
  std::memset(id->app, 0, sizeof id->app);
  std::memset(id->dst, 0, sizeof id->dst);
  put32(id->app, app);
  put32(id->dst, dst);
}

void encodeFlowRecord(const FlowRecord& r, unsigned char* out) {
  std::memset(out, 0, FLOW_RECORD_SIZE);
  out[0] = r.id.protocol;
  out[1] = r.id.ipVersion;
  out[2] = static_cast<unsigned char>(r.end);
  put16(out + 4, r.id.appPort);
  put16(out + 6, r.id.dstPort);
  std::memcpy(out + 8, r.id.app, sizeof r.id.app);
  std::memcpy(out + 24, r.id.dst, sizeof r.id.dst);
  put64(out + 40, r.packetsFromApp);
  put64(out + 48, r.bytesFromApp);
  put64(out + 56, r.packetsToApp);
  put64(out + 64, r.bytesToApp);
  put64(out + 72, static_cast<uint64_t>(r.startMs));
  put64(out + 80, static_cast<uint64_t>(r.lastMs));
  put32(out + 88, r.serial);
  put16(out + 92, r.id.proxyPort);
}
