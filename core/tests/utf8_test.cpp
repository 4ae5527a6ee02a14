/*
 * Checks the UTF-8 helpers against hand-made byte strings: the strict validity check, the repair
 * that swaps ill-formed parts for U+FFFD, the White_Space property, the trim built on it, and the
 * first-error report. Most tests walk a table of cases and compare each result, tagging a failure
 * with the case name or the input as hex so the mismatch can be found. The repair test also runs
 * its output and input back through the validity check. The last test counts the property over
 * every code point, so the helpers are checked against one another as well as against fixed
 * answers.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

// The cases sit on both sides of each rule: the lowest form of each length next to its overlong
// twin, the code points on either side of the surrogate range, and U+10FFFF next to the first
// value above it.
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
    // The case name goes with each failure because the table holds raw bytes that would print
    // poorly.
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
        // Output is compared as hex so a failure shows the exact bytes rather than how a terminal
        // draws U+FFFD.
        const std::string got = to_valid_utf8(as_bytes(c.in));
        EXPECT_EQ(to_hex(as_bytes(got)), to_hex(as_bytes(c.out))) << to_hex(as_bytes(c.in));
        EXPECT_TRUE(is_valid_utf8(got));
        // Ties the repair to the strict check: an input counts as valid exactly when the repair
        // returns it unchanged, so every case with in equal to out must pass the check and every
        // other case must fail it.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << to_hex(as_bytes(c.in));
    }
}

TEST(Utf8, WhiteSpaceIsTheUnicodePropertyNotJustAscii) {
    // The list includes NEL U+0085, NBSP, and both ends of the U+2000..U+200A run, so a check
    // built on ASCII isspace alone fails half of it.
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
    // Trimming works on whole characters, so the multibyte cases check that no end is cut inside
    // an encoding.
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.name;
}

TEST(Utf8, FirstErrorGivesValidPrefixAndIllFormedLengthOrTruncation) {
    struct Case {
        std::string in;
        std::optional<Utf8Error> error;
    };
    // Builds the expected error: the index where the valid prefix ends, plus the length of the
    // ill-formed part, or nullopt when the input ends in a sequence that more bytes could still
    // finish. For example, "ok\xC3\xA9\xC3" is valid for four bytes, and then C3 is cut off by the
    // end of the input, which gives at(4, nullopt).
    const auto at = [](size_t i, std::optional<size_t> len) { return std::optional<Utf8Error>(Utf8Error{i, len}); };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
        {"\xFF", at(0, 1)},                      // never a byte of UTF-8
        {"ab\x80", at(2, 1)},                    // stray continuation, also at the end
        {"\xC3", at(0, std::nullopt)},           // more input could complete it
        {"x\xE2\x82", at(1, std::nullopt)},
        {"\xF0\x9F\x98", at(0, std::nullopt)},
        {"\xE2\x82" "A", at(0, 2)},              // broken by a byte that cannot continue it
        {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", at(0, 3)},
        {"\xC0\xAF", at(0, 1)},                  // overlong lead
        {"\xE0\x80\x80", at(0, 1)},              // overlong: E0 needs A0..BF next
        {"\xED\xA0\x80", at(0, 1)},              // surrogate
        {"\xF4\x90\x80\x80", at(0, 1)},          // above U+10FFFF
        {"\xF5", at(0, 1)},
        {"ok\xC3\xA9\xC3", at(4, std::nullopt)},
    };
    for (const auto& c : cases) EXPECT_EQ(first_utf8_error(as_bytes(c.in)), c.error) << to_hex(as_bytes(c.in));
}

TEST(Utf8, TrimRemovesExactlyUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in, out;
    };
    // Every White_Space code point, in UTF-8.
    const std::string all_space =
        "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84"
        "\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
        "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
    const std::vector<Case> cases = {
        {"", ""},
        {all_space, ""},
        {all_space + "alice" + all_space, "alice"},
        {" a\nb ", "a\nb"},                                   // inside is untouched
        {"\xE2\x80\x8B" "a" "\xE2\x80\x8B", "\xE2\x80\x8B" "a" "\xE2\x80\x8B"},  // zero width space is not White_Space
        {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},             // nor is the byte order mark
        {"\x1C" "a" "\x1F", "\x1C" "a" "\x1F"},               // nor the information separators
        {"\xC2\xA0\xC3\xA9\xC2\xA0", "\xC3\xA9"},
        {" \xFF ", "\xFF"},                                   // an ill-formed byte is kept as a character
    };
    // Compared as hex because the expected strings hold raw multibyte and ill-formed bytes.
    for (const auto& c : cases)
        EXPECT_EQ(to_hex(as_bytes(trim_white_space(c.in))), to_hex(as_bytes(c.out))) << to_hex(as_bytes(c.in));
    // Counts the property over all 0x110000 code points. The 25 matches the entries spelled out in
    // all_space (six ASCII, two at C2, one at E1, eleven in E2 80 80..8A, two separators, E2 80
    // AF, E2 81 9F, E3 80 80). An extra code point counted anywhere in the range therefore fails
    // here, even when every trim case above passes.
    size_t count = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_white_space(c) ? 1 : 0;
    EXPECT_EQ(count, 25u);
}


}  // namespace
}  // namespace velmora
