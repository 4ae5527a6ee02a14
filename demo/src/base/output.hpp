// Whole-line output shared by every task: each line is written in one call
// under a lock and flushed at once, also when standard output is a pipe, so
// lines printed from several threads never interleave.
#pragma once

#include <string_view>

namespace velmora {

void out_line(std::string_view line);
void err_line(std::string_view line);

}  // namespace velmora
