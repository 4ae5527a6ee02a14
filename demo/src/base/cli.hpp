// Command-line pieces the entry point uses: usage text, strict mode, flags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStrict = 3;

// The 24 usage lines, each ending in a newline.
const std::string& usage_text();
[[noreturn]] void print_usage_and_exit();

// True when VELMORA_STRICT is set to anything but "" or "0" (or is not UTF-8).
bool strict_mode_on();
// Returns when strict mode is off; otherwise prints the refusal and exits 3.
void strict_guard(std::string_view transport);

// True when any argument, the program name included, is "--force-no-pcs".
bool has_force_no_pcs_flag(const std::vector<std::string>& args);

// The anonymous transport is absent from this build: two lines, exit 2.
[[noreturn]] void no_transport_exit();

// Process start: descriptors 0-2 open (on /dev/null when closed), SIGPIPE
// ignored so a closed peer is an error value rather than a dead process.
void prepare_process();

}  // namespace velmora
