// The shared white-space trim: every White_Space character at either end,
// nothing else, and never a torn character.
#include <gtest/gtest.h>

#include <string_view>

#include "utf8.hpp"

namespace velmora {
namespace {

TEST(WhiteSpace, TrimsEveryKindAtBothEndsAndNothingElse) {
    struct Case {
        const char* name;
        std::string_view in, out;
    } cases[] = {
        {"plain", "abc", "abc"},
        {"ascii", " \t\r\n\v\fabc d\n", "abc d"},
        {"no-break and ideographic", "\xC2\xA0\xE3\x80\x80" "abc" "\xE2\x80\xAF\xC2\x85", "abc"},
        {"line and paragraph separators", "\xE2\x80\xA8" "a" "\xE2\x80\xA9", "a"},
        {"only spaces", " \xE2\x81\x9F\n", ""},
        {"zero-width space is not white space", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},
        {"a torn encoding stays", "a\xE2\x80", "a\xE2\x80"},
        {"stray continuation bytes stay", "\x80\x85 a", "\x80\x85 a"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace velmora
