// The program's wall clock.
#pragma once

#include <cstdint>

namespace velmora {

// Unix seconds from the real-time clock, 0 before 1970. Tests move it by
// the signed seconds in VELMORA_TEST_CLOCK_OFFSET.
uint64_t unix_now();

}  // namespace velmora
