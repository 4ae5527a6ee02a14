// Small text helpers shared by the commands.
#pragma once

#include <string_view>

namespace velmora {

// The text without leading and trailing Unicode White_Space (tabs, line
// breaks, no-break and ideographic spaces included). Safe on any bytes: only
// complete, well-formed encodings of a space character are removed.
std::string_view trim_white_space(std::string_view text);

}  // namespace velmora
