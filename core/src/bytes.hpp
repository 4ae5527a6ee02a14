// Byte-level building blocks shared by every protocol object: a wipe that the
// optimiser cannot drop, a fixed-size secret that wipes itself, and the
// bounds-checked cursor used by every parser and encoder: a reader, a growing
// writer and a writer into a fixed buffer.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Overwrites memory with zeros in a way the compiler may not elide. Defined
// in the primitive layer (crypto.cpp), over libcrypto, like ct_equal.
void wipe(void* data, size_t len) noexcept;
inline void wipe(std::span<uint8_t> s) noexcept { wipe(s.data(), s.size()); }
template <size_t N>
inline void wipe(std::array<uint8_t, N>& a) noexcept { wipe(a.data(), N); }
inline void wipe(Bytes& v) noexcept { wipe(v.data(), v.size()); }
inline void wipe(std::string& s) noexcept { wipe(s.data(), s.size()); }

// Constant-time equality of two equal-length buffers (false when lengths differ).
[[nodiscard]] bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

// A fixed-size secret that is zeroed whenever it dies or is overwritten.
template <size_t N>
class Secret {
public:
    Secret() noexcept { bytes_.fill(0); }
    explicit Secret(std::span<const uint8_t, N> src) noexcept { std::copy(src.begin(), src.end(), bytes_.begin()); }
    Secret(const Secret& o) noexcept : bytes_(o.bytes_) {}
    Secret& operator=(const Secret& o) noexcept { if (this != &o) bytes_ = o.bytes_; return *this; }
    ~Secret() { wipe(bytes_); }

    uint8_t* data() noexcept { return bytes_.data(); }
    const uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr size_t size() noexcept { return N; }
    std::span<uint8_t, N> span() noexcept { return std::span<uint8_t, N>(bytes_); }
    std::span<const uint8_t, N> span() const noexcept { return std::span<const uint8_t, N>(bytes_); }
    operator std::span<const uint8_t, N>() const noexcept { return span(); }
    operator std::span<const uint8_t>() const noexcept { return span(); }
    std::array<uint8_t, N>& array() noexcept { return bytes_; }
    const std::array<uint8_t, N>& array() const noexcept { return bytes_; }
    uint8_t& operator[](size_t i) noexcept { return bytes_[i]; }
    uint8_t operator[](size_t i) const noexcept { return bytes_[i]; }
    // In constant time: a comparison of secrets must not tell how many
    // leading bytes matched.
    [[nodiscard]] bool operator==(const Secret& o) const noexcept { return ct_equal(span(), o.span()); }

private:
    std::array<uint8_t, N> bytes_;
};

// A growable buffer of secret bytes that wipes itself on release.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(Bytes v) noexcept : v_(std::move(v)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) { wipe(v_); v_ = std::move(o.v_); o.v_.clear(); }
        return *this;
    }
    ~SecretBytes() { wipe(v_); }
    Bytes& get() noexcept { return v_; }
    const Bytes& get() const noexcept { return v_; }
    // Hands the bytes to the caller, who becomes responsible for wiping them.
    Bytes release() noexcept { Bytes out = std::move(v_); v_.clear(); return out; }

private:
    Bytes v_;
};

inline ByteView as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string to_hex(ByteView data);
// Lowercase or uppercase hex, even length; absent otherwise.
[[nodiscard]] std::optional<Bytes> from_hex(std::string_view hex);

// Reads big-endian fields from a byte string; every read is bounds-checked and a
// failed read leaves the reader marked bad so a parser can check once at the end.
class ByteReader {
public:
    explicit ByteReader(ByteView data) noexcept : data_(data) {}

    size_t remaining() const noexcept { return ok_ ? data_.size() - pos_ : 0; }
    bool ok() const noexcept { return ok_; }
    // True when every read succeeded and nothing is left over.
    bool expect_end() const noexcept { return ok_ && pos_ == data_.size(); }

    [[nodiscard]] std::optional<uint8_t> u8() noexcept;
    [[nodiscard]] std::optional<uint16_t> u16() noexcept;
    [[nodiscard]] std::optional<uint32_t> u32() noexcept;
    [[nodiscard]] std::optional<uint64_t> u64() noexcept;
    // A view of the next n bytes (n checked against what remains, in 64-bit).
    [[nodiscard]] std::optional<ByteView> take(uint64_t n) noexcept;
    template <size_t N>
    [[nodiscard]] std::optional<std::array<uint8_t, N>> array() noexcept {
        auto v = take(N);
        if (!v) return std::nullopt;
        std::array<uint8_t, N> out;
        std::copy(v->begin(), v->end(), out.begin());
        return out;
    }
    // A field preceded by its 16-bit or 32-bit big-endian length.
    [[nodiscard]] std::optional<ByteView> u16_prefixed() noexcept;
    [[nodiscard]] std::optional<ByteView> u32_prefixed() noexcept;
    [[nodiscard]] ByteView rest() noexcept;

private:
    bool fail() noexcept { ok_ = false; return false; }
    ByteView data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Appends big-endian fields to a byte string.
class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(size_t reserve) { out_.reserve(reserve); }

    ByteWriter& u8(uint8_t v) { out_.push_back(v); return *this; }
    ByteWriter& u16(uint16_t v);
    ByteWriter& u32(uint32_t v);
    ByteWriter& u64(uint64_t v);
    ByteWriter& bytes(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); return *this; }
    ByteWriter& bytes(std::string_view s) { return bytes(as_bytes(s)); }
    // A field preceded by its length. The caller guarantees the length fits
    // (formats name their limits); a longer field is a programming error.
    ByteWriter& u16_prefixed(ByteView v);
    ByteWriter& u32_prefixed(ByteView v);

    size_t size() const noexcept { return out_.size(); }
    Bytes& buffer() noexcept { return out_; }
    Bytes take() noexcept { return std::move(out_); }

private:
    Bytes out_;
};

// Writes big-endian fields into a buffer the caller owns and sized in
// advance (a fixed-layout field or header), with no allocation. A write that
// would pass the end writes nothing and leaves the writer bad, so a caller
// checks once, at the end, that the layout filled the buffer exactly.
class FixedWriter {
public:
    explicit FixedWriter(std::span<uint8_t> out) noexcept : out_(out) {}

    FixedWriter& u8(uint8_t v) noexcept;
    FixedWriter& u16(uint16_t v) noexcept;
    FixedWriter& u32(uint32_t v) noexcept;
    FixedWriter& u64(uint64_t v) noexcept;
    FixedWriter& bytes(ByteView v) noexcept;
    FixedWriter& bytes(std::string_view s) noexcept { return bytes(as_bytes(s)); }

    size_t size() const noexcept { return pos_; }
    bool ok() const noexcept { return ok_; }
    // True when every write fit and the buffer is exactly full.
    [[nodiscard]] bool full() const noexcept { return ok_ && pos_ == out_.size(); }

private:
    std::span<uint8_t> out_;
    size_t pos_ = 0;
    bool ok_ = true;
};

void store_be32(uint8_t* p, uint32_t v) noexcept;
void store_be64(uint8_t* p, uint64_t v) noexcept;
uint32_t load_be32(const uint8_t* p) noexcept;
uint64_t load_be64(const uint8_t* p) noexcept;

}  // namespace velmora
