#include "base/text.hpp"

#include <array>

namespace velmora {
namespace {

// The UTF-8 encodings of every White_Space character. Matching whole
// encodings at either end never splits a character of well-formed text (a
// lead byte is never a continuation byte) and never reads past the text.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",                                                          // next line
    "\xC2\xA0",                                                          // no-break space
    "\xE1\x9A\x80",                                                      // ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",      // en quad .. em space
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",      // .. figure space
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",                      // .. hair space
    "\xE2\x80\xA8", "\xE2\x80\xA9",                                      // line, paragraph separator
    "\xE2\x80\xAF",                                                      // narrow no-break space
    "\xE2\x81\x9F",                                                      // medium mathematical space
    "\xE3\x80\x80",                                                      // ideographic space
};

size_t space_prefix(std::string_view s) {
    for (std::string_view sp : kSpaces)
        if (s.starts_with(sp)) return sp.size();
    return 0;
}

size_t space_suffix(std::string_view s) {
    for (std::string_view sp : kSpaces)
        if (s.ends_with(sp)) return sp.size();
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (size_t n = space_prefix(text)) text.remove_prefix(n);
    while (size_t n = space_suffix(text)) text.remove_suffix(n);
    return text;
}

}  // namespace velmora
