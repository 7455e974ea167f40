/*
 * Milliseconds since boot, suspend included, kept to the low 32 bits, so wrapping every 49.7 days.
 */
#include "service/tick_count.h"

#include <ctime>

namespace hl {

uint32_t SystemTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace hl
