#include "base/clock.hpp"

#include <chrono>
#include <cstdlib>

namespace velmora {

uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A test seam: tests move the program's clock (the relay's too) instead
    // of waiting for an hour to turn.
    if (const char* offset = std::getenv("VELMORA_TEST_CLOCK_OFFSET")) secs += std::strtoll(offset, nullptr, 10);
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

uint64_t unix_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace velmora
