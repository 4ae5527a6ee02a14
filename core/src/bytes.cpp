/*
 * Converts bytes to and from hex, and implements the big-endian cursors declared in the header.
 * Every ByteReader read goes through take or rest, and both check the reader's ok flag. An overrun
 * marks the reader failed, so every later read returns nothing and the parser can check once at
 * the end. ByteWriter appends to a growing vector; FixedWriter routes every field through bytes
 * into a span the caller owns. The store and load helpers fix the byte order that the writers and
 * the reader share.
 */
#include "bytes.hpp"

#include <cstdlib>

namespace velmora {

// wipe() and ct_equal() need libcrypto and live in the primitive layer (crypto.cpp).

std::string to_hex(ByteView data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Each input byte becomes two characters, high nibble first: 0xA5 gives "a5".
    out.resize(data.size() * 2);
    for (size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

static int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> from_hex(std::string_view hex) {
    // An odd length cannot pair into bytes; empty input gives an empty vector.
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(hex[2 * i]);
        int lo = hex_value(hex[2 * i + 1]);
        // Any character that is not hex rejects the whole string, never a partial result.
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return out;
}

std::optional<uint8_t> ByteReader::u8() noexcept {
    auto v = take(1);
    if (!v) return std::nullopt;
    return (*v)[0];
}

std::optional<uint16_t> ByteReader::u16() noexcept {
    auto v = take(2);
    if (!v) return std::nullopt;
    // Big-endian: the bytes 0x12 0x34 give 0x1234.
    return static_cast<uint16_t>(((*v)[0] << 8) | (*v)[1]);
}

std::optional<uint32_t> ByteReader::u32() noexcept {
    auto v = take(4);
    if (!v) return std::nullopt;
    return load_be32(v->data());
}

std::optional<uint64_t> ByteReader::u64() noexcept {
    auto v = take(8);
    if (!v) return std::nullopt;
    return load_be64(v->data());
}

std::optional<ByteView> ByteReader::take(uint64_t n) noexcept {
    if (!ok_) return std::nullopt;
    // pos_ never passes data_.size(), so this cannot underflow; the 64-bit compare checks a 32-bit
    // length prefix before it is narrowed to size_t.
    const uint64_t left = static_cast<uint64_t>(data_.size() - pos_);
    if (n > left) {
        // Failing here makes every later read on this reader return nothing.
        fail();
        return std::nullopt;
    }
    ByteView out = data_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
}

std::optional<ByteView> ByteReader::u16_prefixed() noexcept {
    auto n = u16();
    if (!n) return std::nullopt;
    // The prefix stays consumed even when the body is short, but the reader is then failed.
    return take(*n);
}

std::optional<ByteView> ByteReader::u32_prefixed() noexcept {
    auto n = u32();
    if (!n) return std::nullopt;
    return take(*n);
}

ByteView ByteReader::rest() noexcept {
    if (!ok_) return {};
    ByteView out = data_.subspan(pos_);
    // Taking everything leaves pos_ at the end, so expect_end then holds.
    pos_ = data_.size();
    return out;
}

ByteWriter& ByteWriter::u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
    return *this;
}

ByteWriter& ByteWriter::u32(uint32_t v) {
    uint8_t b[4];
    store_be32(b, v);
    out_.insert(out_.end(), b, b + 4);
    return *this;
}

ByteWriter& ByteWriter::u64(uint64_t v) {
    uint8_t b[8];
    store_be64(b, v);
    out_.insert(out_.end(), b, b + 8);
    return *this;
}

ByteWriter& ByteWriter::u16_prefixed(ByteView v) {
    // Aborts rather than write a length that wrapped, which a reader would misparse.
    if (v.size() > 0xFFFF) std::abort();
    u16(static_cast<uint16_t>(v.size()));
    return bytes(v);
}

ByteWriter& ByteWriter::u32_prefixed(ByteView v) {
    if (static_cast<uint64_t>(v.size()) > 0xFFFFFFFFull) std::abort();
    u32(static_cast<uint32_t>(v.size()));
    return bytes(v);
}

FixedWriter& FixedWriter::bytes(ByteView v) noexcept {
    if (!ok_) return *this;
    // Compares against the space left instead of pos_ + size, which cannot overflow; a write that
    // does not fit writes nothing.
    if (v.size() > out_.size() - pos_) {
        ok_ = false;
        return *this;
    }
    std::copy(v.begin(), v.end(), out_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ += v.size();
    return *this;
}

FixedWriter& FixedWriter::u8(uint8_t v) noexcept { return bytes(ByteView(&v, 1)); }

FixedWriter& FixedWriter::u16(uint16_t v) noexcept {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return bytes(ByteView(b, 2));
}

FixedWriter& FixedWriter::u32(uint32_t v) noexcept {
    uint8_t b[4];
    store_be32(b, v);
    return bytes(ByteView(b, 4));
}

FixedWriter& FixedWriter::u64(uint64_t v) noexcept {
    uint8_t b[8];
    store_be64(b, v);
    return bytes(ByteView(b, 8));
}

void store_be32(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void store_be64(uint8_t* p, uint64_t v) noexcept {
    // High word first: 0x0102030405060708 stores bytes 01 to 08 in order.
    store_be32(p, static_cast<uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<uint32_t>(v));
}

uint32_t load_be32(const uint8_t* p) noexcept {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t load_be64(const uint8_t* p) noexcept {
    return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

}  // namespace velmora
