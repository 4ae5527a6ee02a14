/*
 * Tests the byte helpers in bytes.hpp: the big-endian ByteReader, the growing ByteWriter, the
 * FixedWriter over a caller's buffer, hex conversion, ct_equal and Secret equality. A ByteReader
 * reads fields from the front of a view, and after any failed read it stays failed: later reads
 * fail, nothing remains and expect_end is false. ByteWriter grows its own buffer, which take()
 * hands out. FixedWriter writes into a given span; a write that does not fit writes nothing and
 * leaves the writer failed, and full() holds only while it is ok and every byte is used. Writer
 * output is read back to check that both sides agree.
 */
#include "bytes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace velmora {
namespace {

using test::B;
using test::hex;

// ---------------------------------------------------------------------------
// Reader

TEST(ByteReader, FieldsAreBigEndian) {
    // 1 + 2 + 4 + 8 + 2 = 17 bytes, read field by field with the high byte first. expect_end then
    // confirms that nothing was left over.
    const Bytes in = hex("01" "0203" "04050607" "08090a0b0c0d0e0f" "aabb");
    ByteReader r(in);
    EXPECT_EQ(r.u8(), 0x01);
    EXPECT_EQ(r.u16(), 0x0203);
    EXPECT_EQ(r.u32(), 0x04050607u);
    EXPECT_EQ(r.u64(), 0x08090a0b0c0d0e0full);
    EXPECT_EQ(r.array<2>(), (std::array<uint8_t, 2>{0xaa, 0xbb}));
    EXPECT_TRUE(r.expect_end());
}

// Each getter on exactly the bytes it needs, then on one byte fewer.
TEST(ByteReader, EveryGetterRefusesATruncatedField) {
    // One case per getter: its name, the exact number of bytes it needs, and a call that reports
    // whether the read succeeded.
    struct Case {
        const char* name;
        size_t need;
        std::function<bool(ByteReader&)> read;  // true when the read succeeded
    };
    const std::vector<Case> cases = {
        {"u8", 1, [](ByteReader& r) { return r.u8().has_value(); }},
        {"u16", 2, [](ByteReader& r) { return r.u16().has_value(); }},
        {"u32", 4, [](ByteReader& r) { return r.u32().has_value(); }},
        {"u64", 8, [](ByteReader& r) { return r.u64().has_value(); }},
        {"take(5)", 5, [](ByteReader& r) { return r.take(5).has_value(); }},
        {"array<32>", 32, [](ByteReader& r) { return r.array<32>().has_value(); }},
        {"u16_prefixed, 3 bytes", 2 + 3, [](ByteReader& r) { return r.u16_prefixed().has_value(); }},
        {"u32_prefixed, 3 bytes", 4 + 3, [](ByteReader& r) { return r.u32_prefixed().has_value(); }},
    };
    for (const auto& c : cases) {
        // Prefixed fields announce 3 bytes; the rest is filler.
        Bytes in(c.need, 0x00);
        // For the prefixed getters the low byte of the length is set to 3. The announced field
        // then ends exactly at the end of the input, for example 2 + 3 = 5 bytes for u16_prefixed.
        if (std::string(c.name).starts_with("u16_prefixed")) in[1] = 3;
        if (std::string(c.name).starts_with("u32_prefixed")) in[3] = 3;

        ByteReader whole(in);
        EXPECT_TRUE(c.read(whole)) << c.name;
        EXPECT_TRUE(whole.expect_end()) << c.name;

        // Every shorter prefix, from 0 up to need − 1 bytes, must make the read fail and leave the
        // reader failed and not at its end.
        for (size_t len = 0; len < c.need; ++len) {
            ByteReader cut(ByteView(in).first(len));
            EXPECT_FALSE(c.read(cut)) << c.name << " on " << len << " bytes";
            EXPECT_FALSE(cut.ok()) << c.name << " on " << len << " bytes";
            EXPECT_FALSE(cut.expect_end()) << c.name << " on " << len << " bytes";
        }
    }
}

TEST(ByteReader, AFailedReadLeavesTheReaderBadForGood) {
    const Bytes in = hex("0102");
    ByteReader r(in);
    // Only 2 of the 4 bytes are there. After this failure even a u8, which would fit, is refused.
    EXPECT_FALSE(r.u32());
    // The two bytes are still there, but nothing reads after a failure.
    EXPECT_FALSE(r.u8());
    EXPECT_FALSE(r.take(0));
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_TRUE(r.rest().empty());
    EXPECT_FALSE(r.expect_end());
}

TEST(ByteReader, PrefixedGettersAtTheirLimits) {
    struct Case {
        const char* name;
        Bytes in;
        bool u32;                     // u32_prefixed, else u16_prefixed
        std::optional<size_t> field;  // the field's length, absent when refused
    };
    // A 0xFFFF length followed by 65535 bytes of 0x5a, for 65537 bytes in all; max16_short drops
    // the last byte, so one byte of the announced field is missing.
    Bytes max16 = hex("ffff");
    max16.resize(2 + 0xFFFF, 0x5a);
    Bytes max16_short = max16;
    max16_short.pop_back();
    const std::vector<Case> cases = {
        {"u16 empty field", hex("0000"), false, 0},
        {"u16 field fills the input", hex("0003aabbcc"), false, 3},
        {"u16 field one past the input", hex("0004aabbcc"), false, std::nullopt},
        {"u16 65535 bytes present", max16, false, 0xFFFF},
        {"u16 65535 bytes announced, one missing", max16_short, false, std::nullopt},
        {"u16 length field cut", hex("00"), false, std::nullopt},
        {"u32 empty field", hex("00000000"), true, 0},
        {"u32 field fills the input", hex("00000002aabb"), true, 2},
        {"u32 field one past the input", hex("00000003aabb"), true, std::nullopt},
        // The largest length on a short input: refused by comparison, with
        // no wrap-around and nothing allocated.
        {"u32 0xFFFFFFFF on short input", hex("ffffffffaabbcc"), true, std::nullopt},
        {"u32 0xFFFFFFFF alone", hex("ffffffff"), true, std::nullopt},
        {"u32 length field cut", hex("000000"), true, std::nullopt},
    };
    // A refusal must also leave the reader failed. On success the field is a view into the input
    // starting right after the 2- or 4-byte prefix, and the input must be used up.
    for (const auto& c : cases) {
        ByteReader r(c.in);
        const auto got = c.u32 ? r.u32_prefixed() : r.u16_prefixed();
        ASSERT_EQ(got.has_value(), c.field.has_value()) << c.name;
        if (!got) {
            EXPECT_FALSE(r.ok()) << c.name;
            continue;
        }
        EXPECT_EQ(got->size(), *c.field) << c.name;
        // The field is the bytes right after the length.
        const size_t prefix = c.u32 ? 4 : 2;
        EXPECT_EQ(got->data(), c.in.data() + prefix) << c.name;
        EXPECT_TRUE(r.expect_end()) << c.name;
    }
}

// Lengths up to 2^64 − 1 against 4 bytes. The bound has to compare n with what is left rather than
// add n to the position, which could wrap around and pass.
TEST(ByteReader, TakeChecksHugeLengthsWithoutOverflow) {
    const Bytes in = hex("00112233");
    for (uint64_t n : {uint64_t{5}, uint64_t{0xFFFFFFFF}, uint64_t{1} << 32, std::numeric_limits<uint64_t>::max()}) {
        ByteReader r(in);
        EXPECT_FALSE(r.take(n)) << n;
        EXPECT_FALSE(r.ok()) << n;
    }
    // After a partial read, the bound is what is left, not the whole input.
    ByteReader r(in);
    ASSERT_TRUE(r.u8());
    EXPECT_FALSE(r.take(4));
}

TEST(ByteReader, ExpectEndRefusesTrailingBytes) {
    const Bytes in = hex("000100");
    ByteReader exact(ByteView(in).first(2));
    ASSERT_TRUE(exact.u16());
    EXPECT_TRUE(exact.expect_end());

    ByteReader trailing(in);
    ASSERT_TRUE(trailing.u16());
    EXPECT_FALSE(trailing.expect_end());
    EXPECT_EQ(trailing.remaining(), 1u);
    EXPECT_EQ(B(trailing.rest()), hex("00"));
    EXPECT_TRUE(trailing.expect_end());  // rest() consumed it

    // An empty view is at its end before any read.
    ByteReader empty(ByteView{});
    EXPECT_TRUE(empty.expect_end());
}

// ---------------------------------------------------------------------------
// Growing writer

TEST(ByteWriter, FieldsAndPrefixedFieldsAreBigEndian) {
    ByteWriter w;
    // Each call returns the writer, so calls chain. bytes() writes the characters with no length
    // prefix, while the empty prefixed fields still write their zero lengths.
    w.u8(0x01).u16(0x0203).u32(0x04050607).u64(0x08090a0b0c0d0e0f).bytes(std::string_view("hi"));
    w.u16_prefixed(hex("aabb")).u32_prefixed(hex("cc")).u16_prefixed({}).u32_prefixed({});
    EXPECT_EQ(w.take(), hex("01" "0203" "04050607" "08090a0b0c0d0e0f" "6869"
                            "0002aabb" "00000001cc" "0000" "00000000"));
}

TEST(ByteWriter, PrefixedFieldsRoundTripThroughTheReader) {
    // 0xFFFF bytes is the longest field a u16 prefix can carry; it and the u32 field must read
    // back byte for byte.
    const Bytes big(0xFFFF, 0x42);
    ByteWriter w;
    w.u16_prefixed(big).u32_prefixed(hex("0102")).u8(7);
    const Bytes out = w.take();
    ByteReader r(out);
    EXPECT_EQ(B(*r.u16_prefixed()), big);
    EXPECT_EQ(B(*r.u32_prefixed()), hex("0102"));
    EXPECT_EQ(r.u8(), 7);
    EXPECT_TRUE(r.expect_end());
}

TEST(ByteWriterDeathTest, AFieldLongerThanItsLengthPrefixIsAProgrammingError) {
    // 0x10000 bytes is one more than a u16 prefix can state, so the writer ends the process rather
    // than write a wrapped length. The empty pattern accepts any death message.
    const Bytes too_long(0x10000, 0);
    EXPECT_DEATH(ByteWriter().u16_prefixed(too_long), "");
}

// ---------------------------------------------------------------------------
// Fixed writer

TEST(FixedWriter, FillsTheCallersBufferExactly) {
    // 1 + 2 + 4 + 8 = 15, so the four writes use the buffer exactly.
    std::array<uint8_t, 15> out{};
    FixedWriter w(out);
    w.u8(0x01).u16(0x0203).u32(0x04050607).u64(0x08090a0b0c0d0e0f);
    EXPECT_TRUE(w.full());
    EXPECT_EQ(w.size(), 15u);
    EXPECT_EQ(B(out), hex("01" "0203" "04050607" "08090a0b0c0d0e0f"));
}

TEST(FixedWriter, AWriteThatDoesNotFitWritesNothingAndSticks) {
    std::array<uint8_t, 6> out;
    out.fill(0xee);
    FixedWriter w(out);
    w.u16(0x0102).u32(0x03040506);  // exactly full
    ASSERT_TRUE(w.full());
    // One byte beyond a full buffer fails the writer, and full() turns false because it requires
    // ok().
    w.u8(0x07);
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(w.full());

    std::array<uint8_t, 6> part;
    part.fill(0xee);
    FixedWriter p(part);
    // The 8-byte write does not fit after 2 bytes, so size stays 2 and the 0xee filler beyond it
    // is untouched, even by the later u8.
    p.u16(0x0102).u64(1);  // 2 + 8 > 6: the u64 writes nothing
    EXPECT_FALSE(p.ok());
    EXPECT_EQ(p.size(), 2u);
    p.u8(0x09);  // nothing more is written after a failure
    EXPECT_EQ(B(part), hex("0102eeeeeeee"));
}

TEST(FixedWriter, AShortLayoutIsNotFull) {
    std::array<uint8_t, 4> out{};
    FixedWriter w(out);
    w.u16(1);
    EXPECT_TRUE(w.ok());
    EXPECT_FALSE(w.full());

    // A writer over an empty span is full from the start, and an empty write keeps it full; any
    // one byte fails it.
    FixedWriter none(std::span<uint8_t>{});
    EXPECT_TRUE(none.full());
    none.bytes(ByteView{});
    EXPECT_TRUE(none.full());
    none.u8(0);
    EXPECT_FALSE(none.ok());
}

// ---------------------------------------------------------------------------
// Hex and comparison

TEST(Hex, DecodesEitherCaseAndRefusesOddOrForeignDigits) {
    // Empty text decodes to an empty Bytes, not to an absent result.
    EXPECT_EQ(from_hex(""), Bytes{});
    EXPECT_EQ(from_hex("00fFaB"), (Bytes{0x00, 0xff, 0xab}));
    EXPECT_EQ(to_hex(Bytes{0x00, 0xff, 0xab}), "00ffab");
    // Odd length, a non-hex digit, a leading space, a 0x prefix and a sign are all refused;
    // nothing is trimmed or skipped.
    for (const char* bad : {"0", "abc", "0g", "g0", " 00", "0x00", "-1"}) EXPECT_FALSE(from_hex(bad)) << bad;
}

TEST(CtEqual, ComparesContentAndLength) {
    EXPECT_TRUE(ct_equal(hex("0102"), hex("0102")));
    EXPECT_FALSE(ct_equal(hex("0102"), hex("0103")));
    // Different lengths compare unequal even when one is a prefix of the other; two empty views
    // compare equal.
    EXPECT_FALSE(ct_equal(hex("0102"), hex("010200")));
    EXPECT_TRUE(ct_equal({}, {}));
}

TEST(Secret, EqualityLooksAtEveryByte) {
    Secret<32> a;
    // Gives byte i the value i·7 + 1, so every byte is non-zero and distinct.
    for (size_t i = 0; i < 32; ++i) a[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_TRUE(a == Secret<32>(a));
    // One flipped bit at the first, second, middle and last byte must each break equality, so the
    // comparison has to look at all 32 bytes.
    for (size_t at : {size_t{0}, size_t{1}, size_t{16}, size_t{31}}) {
        Secret<32> b(a);
        b[at] ^= 0x80;
        EXPECT_FALSE(a == b) << "a difference at byte " << at;
    }
}

}  // namespace
}  // namespace velmora
