#include "base/output.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace velmora {
namespace {
std::mutex g_output_mutex;

void write_line(std::FILE* f, std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    std::lock_guard lock(g_output_mutex);
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fflush(f);
}
}  // namespace

void out_line(std::string_view line) { write_line(stdout, line); }
void err_line(std::string_view line) { write_line(stderr, line); }

}  // namespace velmora
