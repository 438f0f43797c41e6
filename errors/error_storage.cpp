/*
 * Failure counts live in one static array under one mutex. An increment is an addition of 1 to the
 * cell picked by type and detail, and a pull copies and zeroes the array under the same lock.
 */
#include "errors/error_storage.h"

#include <cstring>

uint32_t ErrorStorage::m_counters[ErrorStorage::kCounters];
pthread_mutex_t ErrorStorage::m_mutex = PTHREAD_MUTEX_INITIALIZER;

static_assert(sizeof(ErrorStorage::m_counters) == 65536, "the matrix is 64 KiB");

uint32_t ErrorStorage::incrementCounter(ErrorType type, int detail) {
  return addToCounter(type, detail, 1);
}

uint32_t ErrorStorage::addToCounter(ErrorType type, int detail, uint32_t amount) {
  // The masks keep the index in 0..16383 for every input: type 27, detail 0 gives 6912.
  const unsigned int index = ((static_cast<unsigned int>(type) & 0x3fu) << 8) |
                             (static_cast<unsigned int>(detail) & 0xffu);
  pthread_mutex_lock(&m_mutex);
  const uint32_t previous = m_counters[index];
  m_counters[index] = previous + amount;
  pthread_mutex_unlock(&m_mutex);
  return previous;
}

void ErrorStorage::getAndResetCounters(unsigned int* destination) {
  pthread_mutex_lock(&m_mutex);
  std::memcpy(destination, m_counters, sizeof m_counters);
  std::memset(m_counters, 0, sizeof m_counters);
  pthread_mutex_unlock(&m_mutex);
}

int ErrorStorage::getNumOfCounters() {
  return kCounters;
}
