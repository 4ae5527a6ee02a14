/*
 * Checks parse_decimal against a table of texts and inclusive upper limits. Each expected optional
 * is compared whole, so a rejected text must give no value at all, never a clamped or partial one.
 */
#include "base/decimal.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace velmora {
namespace {

TEST(Decimal, DigitsWithAnOptionalPlusUpToTheLimit) {
    constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* text;
        uint64_t max;
        std::optional<uint64_t> value;
    };
    // The limits sit at their edges: "255" passes with max 255 while "256" fails, and one past the
    // largest uint64_t must be refused rather than wrap.
    const std::vector<Case> cases = {
        {"0", 255, 0},
        {"+20", 255, 20},
        {"007", 255, 7},
        {"255", 255, 255},
        {"256", 255, std::nullopt},
        {"65535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"18446744073709551615", kU64Max, kU64Max},
        {"18446744073709551616", kU64Max, std::nullopt},
        {"99999999999999999999", kU64Max, std::nullopt},
        {"", 255, std::nullopt},
        {"+", 255, std::nullopt},
        {"++1", 255, std::nullopt},
        {"-1", 255, std::nullopt},
        {" 1", 255, std::nullopt},
        {"1 ", 255, std::nullopt},
        {"0x10", 255, std::nullopt},
        {"1e3", 65535, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text, c.max), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace velmora
