// The program's wall clock.
#pragma once

#include <cstdint>

namespace velmora {

// Unix seconds from the real-time clock, 0 before 1970. Tests move it by
// the signed seconds in VELMORA_TEST_CLOCK_OFFSET.
uint64_t unix_now();
// Unix milliseconds from the real-time clock, 0 before 1970: the time a
// history entry carries. The test offset does not move it.
uint64_t unix_now_ms();

}  // namespace velmora
