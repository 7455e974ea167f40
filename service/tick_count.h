#pragma once
// The system tick count: milliseconds since boot, wrapping at 2^32.

#include <cstdint>

namespace hl {

uint32_t SystemTickCount();

// True when more than `intervalMs` have passed since `last`, in unsigned 32-bit arithmetic, or
// when the counter wrapped (now is below last).
inline bool TickIntervalPassed(uint32_t now, uint32_t last, uint32_t intervalMs) {
  return static_cast<uint32_t>(now - last) > intervalMs || now < last;
}

}  // namespace hl
