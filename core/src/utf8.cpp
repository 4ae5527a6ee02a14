#include "utf8.hpp"

namespace velmora {

namespace {

struct Utf8Step {
    size_t length;  // bytes consumed: the whole sequence, or its maximal ill-formed subpart
    bool valid;
    char32_t code_point;  // meaningful only when valid
};

// One step of a strict UTF-8 decoder over text[i..]; the ranges are those of
// the well-formed byte sequences table of the Unicode standard, which shuts
// out overlong forms (C0, C1, E0 80..9F, F0 80..8F), surrogates (ED A0..BF)
// and code points above U+10FFFF (F4 90.., F5..FF).
Utf8Step utf8_step(ByteView text, size_t i) noexcept {
    const uint8_t lead = text[i];
    if (lead < 0x80) return {1, true, lead};
    size_t continuation = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {1, false, 0};
    }
    char32_t cp = lead & (0x3F >> continuation);
    for (size_t k = 1; k <= continuation; ++k) {
        if (i + k >= text.size()) return {k, false, 0};
        const uint8_t b = text[i + k];
        if (b < lo || b > hi) return {k, false, 0};
        cp = (cp << 6) | (b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return {continuation + 1, true, cp};
}

// The length a lead byte announces (1 for bytes that cannot lead).
size_t utf8_lead_length(uint8_t lead) noexcept {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

}  // namespace

bool is_valid_utf8(ByteView text) noexcept {
    for (size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::string to_valid_utf8(ByteView text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (step.valid)
            out.append(reinterpret_cast<const char*>(text.data() + i), step.length);
        else
            out.append(kReplacement);
        i += step.length;
    }
    return out;
}

std::optional<Utf8Error> first_utf8_error(ByteView text) noexcept {
    for (size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (!step.valid) {
            // The step stops either at a byte that cannot continue the
            // sequence or at the end of the text; only the latter is a
            // sequence that more input could still complete.
            const bool truncated = i + step.length >= text.size() && utf8_lead_length(text[i]) > step.length;
            return Utf8Error{i, truncated ? std::nullopt : std::optional<size_t>(step.length)};
        }
        i += step.length;
    }
    return std::nullopt;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    const ByteView bytes = as_bytes(text);
    size_t start = 0;
    size_t end = 0;  // end of the last character that is not white space
    bool leading = true;
    for (size_t i = 0; i < bytes.size();) {
        const Utf8Step step = utf8_step(bytes, i);
        const bool space = step.valid && is_white_space(step.code_point);
        if (leading && space) start = i + step.length;
        if (!space) {
            leading = false;
            end = i + step.length;
        }
        i += step.length;
    }
    return text.substr(start, end > start ? end - start : 0);
}

}  // namespace velmora
