#include "base/test_seam.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace velmora {

void test_kill_point(std::string_view step) {
    const char* wanted = std::getenv("VELMORA_TEST_KILL_AT");
    if (wanted == nullptr) return;
    const std::string_view text(wanted);
    const size_t at = text.find('@');
    if (text.substr(0, at) != step) return;
    unsigned long nth = 1;
    if (at != std::string_view::npos) nth = std::strtoul(std::string(text.substr(at + 1)).c_str(), nullptr, 10);
    // One step is named per run, so one counter serves.
    static std::atomic<unsigned long> reached{0};
    if (++reached == nth) ::kill(::getpid(), SIGKILL);
}

StoreWriteFault test_store_write_fault() {
    const char* wanted = std::getenv("VELMORA_TEST_FAIL_WRITE");
    if (wanted == nullptr) return StoreWriteFault::None;
    static std::atomic<unsigned long> writes{0};
    const unsigned long n = ++writes;
    const std::string_view text(wanted);
    const size_t colon = text.find(':');
    if (std::strtoul(std::string(text.substr(0, colon)).c_str(), nullptr, 10) != n) return StoreWriteFault::None;
    const bool dirsync = colon != std::string_view::npos && text.substr(colon + 1) == "dirsync";
    if (colon != std::string_view::npos && !dirsync) return StoreWriteFault::None;
    // Said, so a test knows the write it named was reached.
    const std::string said =
        "test: store write " + std::to_string(n) + (dirsync ? " fails its directory sync\n" : " fails\n");
    (void)!::write(STDERR_FILENO, said.data(), said.size());
    return dirsync ? StoreWriteFault::DirSync : StoreWriteFault::Fail;
}

void test_stop_point(std::string_view step) {
    const char* wanted = std::getenv("VELMORA_TEST_STOP_AT");
    if (wanted == nullptr || std::string_view(wanted) != step) return;
    static std::atomic<bool> stopped{false};
    // Sent to this thread, not the process: a stop sent to the process may
    // be taken by another thread, and this one would run on (let the lock
    // go, even) before the stop reaches it.
    if (!stopped.exchange(true)) ::raise(SIGSTOP);
}

std::chrono::steady_clock::duration test_time_limit(const char* variable, std::chrono::steady_clock::duration real) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return real;
    char* end = nullptr;
    const long long seconds = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || seconds <= 0 || seconds > 24 * 3600) return real;
    return std::chrono::seconds(seconds);
}

}  // namespace velmora
