// Whole-line output shared by every task: each line is written in one call
// under a lock and flushed at once, also when standard output is a pipe, so
// lines printed from several threads never interleave; and the escaping that
// makes a peer's text safe to print.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

void out_line(std::string_view line);
void err_line(std::string_view line);

// Control characters (C0 but tab, DEL, C1) written as \u{..}, so text from a
// peer cannot forge lines or drive the terminal.
std::string escape_controls(std::string_view text);

}  // namespace velmora
