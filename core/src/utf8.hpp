// Text as the program takes it in: the strict UTF-8 check every stored name
// and text passes, the repair that makes any bytes printable text, and the
// trimming of Unicode white space that commands apply to typed values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.hpp"

namespace velmora {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated or stray sequences.
[[nodiscard]] bool is_valid_utf8(ByteView text) noexcept;
[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept { return is_valid_utf8(as_bytes(text)); }
// The text with each ill-formed sequence (its maximal subpart) replaced by
// U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(ByteView text);

// Where a text stops being well-formed UTF-8: the length of its valid prefix
// and of the ill-formed sequence after it (its maximal subpart). error_len is
// absent when the text ends inside a sequence that more bytes could complete.
struct Utf8Error {
    size_t valid_up_to = 0;
    std::optional<size_t> error_len;
    bool operator==(const Utf8Error&) const = default;
};
// Absent for well-formed text.
[[nodiscard]] std::optional<Utf8Error> first_utf8_error(ByteView text) noexcept;

// The Unicode White_Space property.
bool is_white_space(char32_t code_point) noexcept;
// The text without the white space at either end. An ill-formed sequence is
// not white space, so it stops the trim where it stands.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace velmora
