// The strict UTF-8 check and repair that every stored name and text passes
// (contacts, message log, peer text), against a reference written another
// way: the check decodes each sequence by its bit pattern and tests the code
// point (no overlong form, no surrogate, nothing above U+10FFFF), where the
// module uses the ranges of the standard's table. The repair must put one
// U+FFFD in place of each maximal subpart of an ill-formed sequence, leave
// valid text unchanged, and always give valid text. The position of the first
// error (what a refused request body reports) must be the length of the
// longest valid prefix, with the length of the maximal subpart there, or none
// when the text ends inside a sequence that more bytes could complete.
#include <optional>
#include <string>

#include "fuzz_util.hpp"
#include "utf8.hpp"

namespace velmora::fuzz {
namespace {

// Length a lead byte announces by its high bits; 0 for a continuation byte
// or 0xF8..0xFF.
size_t announced_length(uint8_t lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x06) return 2;
    if ((lead >> 4) == 0x0E) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 0;
}

// Whether p[0..n) is exactly one well-formed character.
bool one_character(const uint8_t* p, size_t n) {
    if (n == 0 || announced_length(p[0]) != n) return false;
    static constexpr uint8_t kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    uint32_t cp = p[0] & kLeadMask[n];
    for (size_t k = 1; k < n; ++k) {
        if ((p[k] >> 6) != 0x02) return false;
        cp = cp << 6 | (p[k] & 0x3F);
    }
    if (cp < kSmallest[n]) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    return cp <= 0x10FFFF;
}

bool reference_valid(ByteView text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = announced_length(text[i]);
        if (n == 0 || i + n > text.size() || !one_character(text.data() + i, n)) return false;
        i += n;
    }
    return true;
}

// Whether p[0..k) can still grow into a well-formed character: whether the
// code point constraints hold depends on the first two bytes only, so filling
// up with 0x80 settles it.
bool viable_prefix(const uint8_t* p, size_t k) {
    const size_t n = announced_length(p[0]);
    if (n < 2 || k > n) return false;
    uint8_t buf[4] = {0x80, 0x80, 0x80, 0x80};
    std::copy(p, p + k, buf);
    return one_character(buf, n);
}

std::string reference_repair(ByteView text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t n = announced_length(text[i]);
        if (n > 0 && i + n <= text.size() && one_character(text.data() + i, n)) {
            out.append(reinterpret_cast<const char*>(text.data() + i), n);
            i += n;
            continue;
        }
        size_t k = 1;
        while (i + k < text.size() && viable_prefix(text.data() + i, k + 1)) ++k;
        out.append("\xEF\xBF\xBD");
        i += k;
    }
    return out;
}

// Whether some bytes after p[0..k) make a well-formed character. A lone lead
// byte is tried with every second byte: E0 and F0 need more than 0x80.
bool could_grow(const uint8_t* p, size_t k) {
    if (k >= 2) return viable_prefix(p, k);
    for (unsigned second = 0x80; second <= 0xBF; ++second) {
        const uint8_t two[2] = {p[0], static_cast<uint8_t>(second)};
        if (viable_prefix(two, 2)) return true;
    }
    return false;
}

// Where the text stops being well-formed: its valid prefix, then the
// maximal subpart there, absent when the text ends inside a sequence more
// bytes could complete.
std::optional<Utf8Error> reference_error(ByteView text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = announced_length(text[i]);
        if (n > 0 && i + n <= text.size() && one_character(text.data() + i, n)) {
            i += n;
            continue;
        }
        size_t k = 1;
        while (i + k < text.size() && viable_prefix(text.data() + i, k + 1)) ++k;
        if (i + k == text.size() && could_grow(text.data() + i, k)) return Utf8Error{i, std::nullopt};
        return Utf8Error{i, k};
    }
    return std::nullopt;
}

}  // namespace

std::vector<Seed> seeds() {
    auto b = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    return {{"ascii", b("hello, world")},
            {"mixed_valid", b("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF")},
            {"overlong_and_surrogate", b("\xC0\xAF \xE0\x80\xAF \xED\xA0\x80 \xF0\x8F\xBF\xBF")},
            {"truncated_and_stray", b("\xE2\x82 \x80\xBF \xF4\x90\x80\x80 \xF5 \xFF \xF0\x9F\x98")},
            {"ends_inside_a_sequence", b("ok \xF0\x9F\x98")},
            {"ends_on_a_dead_lead", b("ok \xC0")},
            {"ends_on_a_lead_that_needs_a0", b("ok \xE0")}};
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView text(data, size);
    const bool valid = is_valid_utf8(text);
    FUZZ_CHECK(valid == reference_valid(text));

    const std::string repaired = to_valid_utf8(text);
    FUZZ_CHECK(is_valid_utf8(repaired));
    FUZZ_CHECK(repaired == reference_repair(text));
    if (valid) FUZZ_CHECK(repaired == std::string(text.begin(), text.end()));
    FUZZ_CHECK(first_utf8_error(text) == reference_error(text));
    return 0;
}
