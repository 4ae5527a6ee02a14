// What every fuzz target shares: a lenient reader over the fuzzer's bytes, a
// repeatable random source, a check that ends the run when a property fails,
// the input changes a target applies to honest bytes, and the seed corpus
// each target writes from valid examples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "crypto.hpp"

namespace velmora::fuzz {

// Prints the failed property and aborts, which libFuzzer reports as a crash
// and saves the input for.
[[noreturn]] void violated(const char* what, const char* file, int line);

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::velmora::fuzz::violated(#cond, __FILE__, __LINE__))

// Reads big-endian fields from the front. Unlike ByteReader it never fails:
// once the bytes run out every field reads as zero, so any input drives the
// target somewhere and the fuzzer's mutations stay local.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data, size) {}
    bool empty() const noexcept { return pos_ >= data_.size(); }
    size_t remaining() const noexcept { return data_.size() - pos_; }

    uint8_t u8() noexcept;
    uint16_t u16() noexcept;
    uint32_t u32() noexcept;
    uint64_t u64() noexcept;
    // Up to n bytes (fewer when the input ends first).
    Bytes bytes(size_t n);
    // Exactly N bytes, zero-padded.
    template <size_t N>
    std::array<uint8_t, N> array() {
        std::array<uint8_t, N> out{};
        const Bytes b = bytes(N);
        std::copy(b.begin(), b.end(), out.begin());
        return out;
    }
    Bytes rest();

private:
    ByteView data_;
    size_t pos_ = 0;
};

// While it lives, random_bytes draws from a stream fixed by the seed, so one
// input always takes the same path (libFuzzer's coverage and a fixed -seed run
// both need that) and a saved crash replays. Targets seed it with the whole
// input: keys then differ between any two inputs, so bytes an earlier run
// produced (a sealed blob, a message) are never valid in another one, and a
// changed message that is accepted is a real forgery.
class FuzzRandom {
public:
    explicit FuzzRandom(uint64_t seed);
    explicit FuzzRandom(ByteView input);

private:
    void fill(std::span<uint8_t> out) noexcept;
    uint64_t state_;
    ScopedRandomOverride guard_;
};

// Changes honest bytes as the input asks, standing for an attacker on the
// wire or on disk. Kinds: 0 leaves them; 1 xors bytes at chosen offsets; 2
// overwrites a run; 3 truncates; 4 replaces them with bytes of any length.
enum class TamperKind : uint8_t { None = 0, Xor = 1, Overwrite = 2, Truncate = 3, Replace = 4 };
inline constexpr uint8_t kTamperKinds = 5;
void tamper(Input& in, Bytes& bytes);
// The same with the kind byte already read (a target may give other kind
// values a meaning of its own).
void tamper(uint8_t kind, Input& in, Bytes& bytes);

// The encodings of the same changes, for seeds.
void write_no_tamper(ByteWriter& w);
void write_xor(ByteWriter& w, uint16_t offset, uint8_t mask);
void write_overwrite(ByteWriter& w, uint16_t offset, ByteView bytes);
void write_truncate(ByteWriter& w, uint16_t length);
void write_replace(ByteWriter& w, ByteView bytes);

// A directory of this process's own for targets whose code writes files,
// made on first use and removed when the process exits. It lies under
// /dev/shm where that exists: the stores sync what they write, which costs
// nothing there.
const std::string& scratch_dir();
// While it lives, the scratch directory is the working directory (the
// profile's stores and received files are named relative to it); then the
// old one is again, so that libFuzzer finds its corpus and writes its
// artifacts where it was told to.
class InScratchDir {
public:
    InScratchDir();
    ~InScratchDir();
    InScratchDir(const InScratchDir&) = delete;
    InScratchDir& operator=(const InScratchDir&) = delete;
};
// Removes every entry of the scratch directory whose name starts with prefix.
void clear_scratch_dir(std::string_view prefix);
// Sends standard output to /dev/null (libFuzzer reports on standard error),
// for targets whose code prints a line per message.
void silence_stdout();

struct Seed {
    std::string name;
    Bytes bytes;
};

// A seed whose bytes `fill` writes.
template <class Fill>
Seed written_seed(std::string name, Fill&& fill) {
    ByteWriter w;
    fill(w);
    return {std::move(name), w.take()};
}

// Each target defines it: valid examples made by the code, plus inputs that
// once failed. With VELMORA_FUZZ_WRITE_SEEDS=<dir> in the environment a
// target writes them into <dir> and exits instead of fuzzing.
std::vector<Seed> seeds();

}  // namespace velmora::fuzz
