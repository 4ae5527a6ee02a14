#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(Utf8, StrictCheckRefusesOverlongSurrogateAndOutOfRangeForms) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"ascii with NUL", std::string("a\0b", 3), true},
        {"two-byte lowest", "\xC2\x80", true},
        {"three-byte lowest", "\xE0\xA0\x80", true},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"first after surrogates", "\xEE\x80\x80", true},
        {"four-byte lowest", "\xF0\x90\x80\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"overlong two-byte C0", "\xC0\xAF", false},
        {"overlong two-byte C1", "\xC1\xBF", false},
        {"overlong three-byte", "\xE0\x9F\xBF", false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"lone continuation", "\x80", false},
        {"truncated at the end", "ok\xE2\x82", false},
        {"lead then ASCII", "\xC3" "A", false},
        {"FF byte", "\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
}

TEST(Utf8, RepairReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"a\xC3\xA9z", "a\xC3\xA9z"},
        {"a\xFFz", "a\xEF\xBF\xBDz"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                          // truncated: one replacement
        {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // C0 is never a lead
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: A0 is no continuation of ED
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", "\xEF\xBF\xBD" "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        const std::string got = to_valid_utf8(as_bytes(c.in));
        EXPECT_EQ(to_hex(as_bytes(got)), to_hex(as_bytes(c.out))) << to_hex(as_bytes(c.in));
        EXPECT_TRUE(is_valid_utf8(got));
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << to_hex(as_bytes(c.in));
    }
}

TEST(Utf8, WhiteSpaceIsTheUnicodePropertyNotJustAscii) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                       U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
    // Zero-width and format characters look blank but are not white space.
    for (char32_t c : {U'\0', U'\u0008', U'\u001C', U'\u00AD', U'\u180E', U'\u200B', U'\u200C', U'\u2060',
                       U'\uFEFF', U'a'})
        EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);
}

TEST(Utf8, TrimRemovesWhiteSpaceAtBothEndsOnly) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"only white space", " \t\xE3\x80\x80\r\n", ""},
        {"nothing to trim", "a b", "a b"},
        {"ascii both ends", "  key \n", "key"},
        {"inner space kept", "\ta\xC2\xA0" "b\t", "a\xC2\xA0" "b"},
        {"ideographic space both ends", "\xE3\x80\x80x\xE3\x80\x80", "x"},
        {"NBSP and NEL", "\xC2\xA0\xC2\x85" "x\xC2\x85", "x"},
        {"multibyte last character kept", " \xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
        {"zero-width space kept", "\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},
        // An ill-formed byte is not white space: it stays, and so does what
        // lies between it and the text.
        {"ill-formed stops the trim", " \xFF x ", "\xFF x"},
        {"truncated sequence at the end kept", "x \xE3\x80", "x \xE3\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace velmora
