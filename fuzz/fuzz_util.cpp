/*
 * Shared helpers for the fuzz targets. Input reads big-endian fields one byte at a time and yields
 * zeros once the data is spent. FuzzRandom hashes the input into a seed for a splitmix64 stream
 * and installs that stream as the random source while it lives. scratch_dir, InScratchDir and
 * violated share two file-scope variables, so a failed property can first return to the original
 * directory and remove the scratch one. tamper takes every parameter from the same Input after its
 * kind byte, and the write_ functions emit those same layouts for seeds.
 */
#include "fuzz_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velmora::fuzz {

namespace {
// Set once the scratch directory exists, so a failed property removes it too.
const std::string* made_scratch_dir = nullptr;
// The working directory to return to, while a target runs in the scratch one.
int left_dir = -1;
}  // namespace

void violated(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
    // libFuzzer saves the input relative to the directory it started in.
    if (left_dir >= 0) (void)::fchdir(left_dir);
    if (made_scratch_dir != nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(*made_scratch_dir, ignored);
    }
    std::abort();
}

// Past the end it returns 0 without advancing, so pos_ never exceeds the size and remaining()
// cannot wrap.
uint8_t Input::u8() noexcept { return empty() ? 0 : data_[pos_++]; }

uint16_t Input::u16() noexcept {
    // The high byte is read in its own statement because the operands of | have no fixed
    // evaluation order. Bytes 0x12 0x34 give 0x1234; a lone 0xAB gives 0xAB00.
    const uint16_t hi = u8();
    return static_cast<uint16_t>(hi << 8 | u8());
}

uint32_t Input::u32() noexcept {
    const uint32_t hi = u16();
    return hi << 16 | u16();
}

uint64_t Input::u64() noexcept {
    const uint64_t hi = u32();
    return hi << 32 | u32();
}

Bytes Input::bytes(size_t n) {
    // Asking for more than remains returns the shorter tail without failing.
    const size_t take = std::min(n, remaining());
    Bytes out(data_.begin() + static_cast<ptrdiff_t>(pos_), data_.begin() + static_cast<ptrdiff_t>(pos_ + take));
    pos_ += take;
    return out;
}

Bytes Input::rest() { return bytes(remaining()); }

FuzzRandom::FuzzRandom(uint64_t seed)
    : state_(seed), guard_([this](std::span<uint8_t> out) { fill(out); }) {}

// The seed is the first 8 bytes of SHA-256 of the input, read big-endian.
FuzzRandom::FuzzRandom(ByteView input) : FuzzRandom(load_be64(sha256(input).data())) {}

void FuzzRandom::fill(std::span<uint8_t> out) noexcept {
    // splitmix64: not for secrets, only a repeatable stream of distinct draws.
    for (size_t i = 0; i < out.size(); i += 8) {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        for (size_t k = 0; k < 8 && i + k < out.size(); ++k) out[i + k] = static_cast<uint8_t>(z >> (8 * k));
    }
}

const std::string& scratch_dir() {
    // Never destroyed: the exit handler that removes it runs after static
    // destructors registered later.
    static const std::string* dir = [] {
        // Falls back to /tmp when /dev/shm is missing or not writable.
        const bool shm = std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0;
        auto* made = new std::string(std::string(shm ? "/dev/shm" : "/tmp") + "/velmora-fuzz.XXXXXX");
        // mkdtemp rewrites the XXXXXX in place, which is why the string is heap-owned and passed
        // through data().
        if (::mkdtemp(made->data()) == nullptr) violated("cannot make a scratch directory", __FILE__, __LINE__);
        std::atexit([] { std::filesystem::remove_all(scratch_dir()); });
        // Set only after mkdtemp succeeds, so the violated call above never tries to remove a
        // directory that was not made.
        made_scratch_dir = made;
        return made;
    }();
    return *dir;
}

InScratchDir::InScratchDir() {
    left_dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (left_dir < 0 || ::chdir(scratch_dir().c_str()) != 0)
        violated("cannot enter the scratch directory", __FILE__, __LINE__);
}

InScratchDir::~InScratchDir() {
    const int dir = left_dir;
    // Cleared before fchdir, so if leaving fails, violated does not retry the same descriptor.
    left_dir = -1;
    if (::fchdir(dir) != 0) violated("cannot leave the scratch directory", __FILE__, __LINE__);
    ::close(dir);
}

void clear_scratch_dir(std::string_view prefix) {
    for (const auto& entry : std::filesystem::directory_iterator(scratch_dir()))
        if (entry.path().filename().string().starts_with(prefix)) std::filesystem::remove_all(entry.path());
}

void silence_stdout() {
    // Flushing first sends already-buffered output to the original stdout rather than to
    // /dev/null.
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) violated("cannot silence standard output", __FILE__, __LINE__);
    ::close(null);
}

void tamper(Input& in, Bytes& bytes) { tamper(in.u8(), in, bytes); }

void tamper(uint8_t kind, Input& in, Bytes& bytes) {
    switch (static_cast<TamperKind>(kind % kTamperKinds)) {
        case TamperKind::None:
            return;
        case TamperKind::Xor: {
            // Between 1 and 8 changes; a count byte of 9 gives 2.
            const size_t count = in.u8() % 8 + 1;
            for (size_t i = 0; i < count; ++i) {
                const uint16_t offset = in.u16();
                const uint8_t mask = in.u8();
                // The offset wraps modulo the size. Empty bytes are left alone, but the fields are
                // still consumed so later reads stay aligned.
                if (!bytes.empty()) bytes[offset % bytes.size()] ^= mask;
            }
            return;
        }
        case TamperKind::Overwrite: {
            const size_t offset = in.u16();
            const Bytes run = in.bytes(in.u8());
            // The run is clipped at the end and never grows the bytes.
            for (size_t i = 0; i < run.size() && offset + i < bytes.size(); ++i) bytes[offset + i] = run[i];
            return;
        }
        case TamperKind::Truncate:
            // Never grows: a length of 500 on 100 bytes keeps all 100.
            bytes.resize(std::min<size_t>(bytes.size(), in.u16()));
            return;
        case TamperKind::Replace:
            bytes = in.bytes(in.u16());
            return;
    }
}

void write_no_tamper(ByteWriter& w) { w.u8(static_cast<uint8_t>(TamperKind::None)); }

void write_xor(ByteWriter& w, uint16_t offset, uint8_t mask) {
    // The 0 is the count byte, which tamper reads as exactly one change.
    w.u8(static_cast<uint8_t>(TamperKind::Xor)).u8(0).u16(offset).u8(mask);
}

void write_overwrite(ByteWriter& w, uint16_t offset, ByteView bytes) {
    w.u8(static_cast<uint8_t>(TamperKind::Overwrite)).u16(offset).u8(static_cast<uint8_t>(bytes.size())).bytes(bytes);
}

void write_truncate(ByteWriter& w, uint16_t length) {
    w.u8(static_cast<uint8_t>(TamperKind::Truncate)).u16(length);
}

void write_replace(ByteWriter& w, ByteView bytes) {
    w.u8(static_cast<uint8_t>(TamperKind::Replace)).u16_prefixed(bytes);
}

}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // When the variable is set, each seed is written as a file named after it, and the process
    // exits without fuzzing: 0 on success, 1 on the first failed write.
    const char* dir = std::getenv("VELMORA_FUZZ_WRITE_SEEDS");
    if (dir == nullptr) return 0;
    std::filesystem::create_directories(dir);
    for (const auto& seed : velmora::fuzz::seeds()) {
        std::ofstream out(std::filesystem::path(dir) / seed.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write seed %s\n", seed.name.c_str());
            std::exit(1);
        }
    }
    std::exit(0);
}
