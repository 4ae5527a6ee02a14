/*
 * Tests the message log byte format and its sealed form. encode_message_log writes each
 * HistoryEntry as a direction byte, an 8-byte big-endian time, a 4-byte big-endian length and the
 * text. parse_message_log must accept exactly that form and refuse anything else. The sealed blob
 * from seal_message_log opens with open_at_rest under kMessageLogLabel. In sanitizer builds an
 * allocation hook records the largest allocation during parsing, to show a claimed length is
 * checked before memory is reserved.
 */
#include "message_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "contacts.hpp"
#include "crypto.hpp"
#include "test_util.hpp"

#ifdef __SANITIZE_ADDRESS__
// The sanitizer runtime reports every allocation to an installed hook; GCC 12
// ships no header for it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace velmora {
namespace {

using test::hex;

// Device key with every byte 0x6b.
const std::array<uint8_t, 32> kDeviceKey = [] {
    std::array<uint8_t, 32> k;
    k.fill(0x6b);
    return k;
}();

std::vector<HistoryEntry> fixture_log() {
    return {HistoryEntry{"hi", 0x0102030405060708ULL, true}, HistoryEntry{"", 0, false}};
}
// Entry one: direction 01, the time, length 2, then two text bytes. Entry two: direction 00, time
// 0, length 0 and no text.
const std::string kFixtureHex = "01" "0102030405060708" "00000002" "6869"
                                "00" "0000000000000000" "00000000";
// A 13-byte head (1 + 8 + 4) plus 2 text bytes; this is the only non-empty prefix shorter than the
// full log that ends on an entry boundary.
constexpr size_t kFirstEntryEnd = 13 + 2;

TEST(MessageLogFormat, FixtureEncodesByteForByteAndParsesBack) {
    EXPECT_EQ(to_hex(encode_message_log(fixture_log())), kFixtureHex);
    auto back = parse_message_log(hex(kFixtureHex));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, fixture_log());
}

TEST(MessageLogFormat, EmptyListIsTheEmptyPlaintext) {
    // No entries encode to no bytes and no bytes parse to an empty list, so the format has no
    // header or entry count.
    EXPECT_TRUE(encode_message_log({}).empty());
    auto back = parse_message_log({});
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->empty());
}

TEST(MessageLogFormat, RoundTripKeepsOrderTimesDirectionsAndTexts) {
    // Covers an embedded NUL, four-byte UTF-8, the largest time and a text longer than 65535
    // bytes; all must come back byte for byte.
    const std::vector<HistoryEntry> log = {
        {"first", 1, false},
        {"\x02" "abc123" "\x02" "image/png", 1700000000123ULL, true},  // media marker
        {std::string("nul\0inside", 10), UINT64_MAX, false},
        {"Jos\xC3\xA9 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", 0, true},
        {std::string(70000, 'x'), 42, true},  // longer than any 16-bit length
        {"first", 1, false},                   // duplicates are kept
    };
    auto back = parse_message_log(encode_message_log(log));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, log);
}

TEST(MessageLogFormat, EveryTruncationIsRejectedExceptAtEntryBoundaries) {
    const Bytes full = hex(kFixtureHex);
    for (size_t len = 0; len < full.size(); ++len) {
        auto log = parse_message_log(ByteView(full).first(len));
        if (len == 0) {
            ASSERT_TRUE(log);
            EXPECT_TRUE(log->empty());
        } else if (len == kFirstEntryEnd) {
            ASSERT_TRUE(log);
            ASSERT_EQ(log->size(), 1u);
            EXPECT_EQ((*log)[0], fixture_log()[0]);
        } else {
            // Every other prefix ends inside an entry.
            EXPECT_FALSE(log) << "prefix of " << len << " bytes was accepted";
        }
    }
}

TEST(MessageLogFormat, MalformedEntriesRejectTheWholeLog) {
    // head0 is direction 0 and time 1; each case appends a length and text.
    const std::string head0 = "00" "0000000000000001";
    struct Case {
        const char* what;
        std::string hex;
    };
    // In the two wrap cases, length plus the 13-byte head in 32-bit arithmetic wraps to 0 for
    // 0xfffffff3 and to 1 for 0xfffffff4.
    const std::vector<Case> cases = {
        {"from_peer 2", "02" "0000000000000001" "00000000"},
        {"from_peer ff in second entry", kFixtureHex + "ff" "0000000000000001" "00000000"},
        {"12 trailing bytes", kFixtureHex + "000000000000000000000000"},
        {"1 trailing byte", kFixtureHex + "00"},
        {"length one beyond the text", head0 + "00000003" "6869"},
        {"length ffffffff, tiny input", head0 + "ffffffff" "41"},
        {"length that wraps 32-bit with the head", head0 + "fffffff3" "41424344"},
        {"length that wraps 32-bit to one byte", head0 + "fffffff4" "41"},
        {"text: lone continuation", head0 + "00000001" "80"},
        {"text: overlong C0 80 (a NUL in disguise)", head0 + "00000002" "c080"},
        {"text: overlong E0 9F BF", head0 + "00000003" "e09fbf"},
        {"text: surrogate ED B0 80", head0 + "00000003" "edb080"},
        {"text: above U+10FFFF F4 90 80 80", head0 + "00000004" "f4908080"},
        {"text: truncated at end F0 9F 98", head0 + "00000003" "f09f98"},
        {"text: invalid in the second entry only", kFixtureHex + head0 + "00000003" "6869ff"},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_message_log(hex(c.hex))) << c.what;
}

#ifdef __SANITIZE_ADDRESS__
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};
// Records the largest size seen while g_watching is set. On failure compare_exchange_weak reloads
// prev, and the loop stops once the stored value is at least size, so the maximum never drops.
void on_malloc(const volatile void*, size_t size) {
    if (!g_watching.load(std::memory_order_relaxed)) return;
    size_t prev = g_largest.load(std::memory_order_relaxed);
    while (size > prev && !g_largest.compare_exchange_weak(prev, size)) {
    }
}
// The install call takes a free hook as well; this one records nothing.
void on_free(const volatile void*) {}
#endif

TEST(MessageLogFormat, HugeClaimedLengthIsRefusedBeforeAnyAllocation) {
    // 14 bytes claiming a 4 GiB text.
    const Bytes input = hex("01" "0000000000000000" "ffffffff" "41");
#ifdef __SANITIZE_ADDRESS__
    // Static, so the hooks are installed once per process however often the test runs; the test
    // requires a nonzero return.
    static const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    ASSERT_NE(installed, 0);
    g_largest = 0;
    // Only allocations between these two stores count, so setup allocations do not.
    g_watching = true;
    const bool parsed = parse_message_log(input).has_value();
    g_watching = false;
    EXPECT_FALSE(parsed);
    // 4096 is far below the claimed 0xffffffff bytes.
    EXPECT_LT(g_largest.load(), size_t{4096}) << "the claimed length reached an allocation";
#else
    EXPECT_FALSE(parse_message_log(input));
    // Without the sanitizer only the refusal is checked.
    GTEST_SKIP() << "allocation sizes are observed only in the sanitizer build";
#endif
}

TEST(MessageLogFormat, InvalidUtf8TextIsStoredRepairedSoTheLogStaysReadable) {
    const std::vector<HistoryEntry> log = {
        {"before", 1, false},
        {"ok\xFF" "end\xE2\x82", 2, true},
        {"after", 3, false},
    };
    // The encoder replaces invalid sequences so the strict parser still accepts the log. Each bad
    // sequence, the lone FF and the truncated E2 82, becomes one EF BF BD.
    const Bytes enc = encode_message_log(log);
    auto back = parse_message_log(enc);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ((*back)[0], log[0]);
    EXPECT_EQ((*back)[1], (HistoryEntry{"ok\xEF\xBF\xBD" "end\xEF\xBF\xBD", 2, true}));
    EXPECT_EQ((*back)[2], log[2]);
}

TEST(MessageLogSealed, RoundTripAndEmptyLogIs32Bytes) {
    const Bytes empty = seal_message_log({}, kDeviceKey);
    // The empty log encodes to no bytes, so its blob is only the seal overhead.
    EXPECT_EQ(empty.size(), kSealOverhead);
    auto e = open_message_log(kDeviceKey, empty);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());

    const Bytes blob = seal_message_log(fixture_log(), kDeviceKey);
    auto back = open_message_log(kDeviceKey, blob);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, fixture_log());
    // Opening with the generic at-rest call and the label gives the plain encoding, which ties the
    // sealed form to seal_at_rest under kMessageLogLabel.
    auto pt = open_at_rest(kDeviceKey, as_bytes(kMessageLogLabel), blob);
    ASSERT_TRUE(pt);
    EXPECT_EQ(to_hex(*pt), kFixtureHex);
}

TEST(MessageLogSealed, EveryFlippedBitIsRejected) {
    const Bytes blob = seal_message_log(fixture_log(), kDeviceKey);
    // Every bit of every byte is flipped, across the whole blob.
    for (size_t i = 0; i < blob.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes bad = blob;
            bad[i] ^= static_cast<uint8_t>(1u << bit);
            EXPECT_FALSE(open_message_log(kDeviceKey, bad)) << "byte " << i << " bit " << bit;
        }
    }
}

TEST(MessageLogSealed, WrongKeyLabelLengthOrContentIsAbsent) {
    const Bytes blob = seal_message_log(fixture_log(), kDeviceKey);
    std::array<uint8_t, 32> other_key = kDeviceKey;
    other_key[31] ^= 1;
    EXPECT_FALSE(open_message_log(other_key, blob));
    // Lengths from empty to one byte short of the whole blob; each must be refused.
    for (size_t len : {size_t{0}, size_t{15}, size_t{16}, size_t{31}, blob.size() - 1})
        EXPECT_FALSE(open_message_log(kDeviceKey, ByteView(blob).first(len))) << len;
    const Bytes plain = hex(kFixtureHex);
    // The right key and a valid plaintext sealed under the contacts label are still refused, so
    // the label is bound into the seal.
    EXPECT_FALSE(open_message_log(kDeviceKey, seal_at_rest(kDeviceKey, as_bytes(kContactsLabel), plain)));
    // Authentic but malformed: 12 stray bytes after the last entry.
    Bytes trailing = plain;
    trailing.resize(plain.size() + 12, 0);
    // An authentic blob is still refused when its plaintext fails to parse.
    EXPECT_FALSE(open_message_log(kDeviceKey, seal_at_rest(kDeviceKey, as_bytes(kMessageLogLabel), trailing)));
}

}  // namespace
}  // namespace velmora
