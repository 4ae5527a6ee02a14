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

std::string escape_controls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escaped = [](std::string& out, unsigned cp) {
        out += "\\u{";
        if (cp >= 0x10) out.push_back(kHex[cp >> 4]);
        out.push_back(kHex[cp & 0xF]);
        out.push_back('}');
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            escaped(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            escaped(out, static_cast<unsigned char>(text[i + 1]));  // C1: U+0080..U+009F
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace velmora
