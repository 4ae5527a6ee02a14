// The message log: its plaintext parser, its encoder on texts of any content,
// and its at-rest seal.
//
// Input: u8 mode, then
//   0 (parse): a plaintext. The layout is canonical, so whatever parses
//     encodes back to exactly the input, and every text is valid UTF-8.
//   1 (encode): u8 count, entries (u8 flags: bit 0 from_peer; u64 time; u8 length and
//     text bytes of any content), then a change to the sealed log. The
//     encoding parses back to the same entries with each text repaired to
//     valid UTF-8; sealed, it opens to the same; changed, it opens exactly
//     when it is unchanged (the device key is drawn for this input alone, see
//     FuzzRandom).
//   2 (open): a sealed blob of any content under a fixed key; must not crash.
#include <string>

#include "contacts.hpp"
#include "utf8.hpp"
#include "fuzz_util.hpp"
#include "message_log.hpp"
#include "utf8.hpp"

namespace velmora::fuzz {
namespace {

enum class Mode : uint8_t { Parse = 0, Encode = 1, Open = 2 };
constexpr uint8_t kModes = 3;
constexpr size_t kMaxEntries = 32;

// The open mode's key: fixed, so that its seed can be a blob sealed under it.
constexpr std::array<uint8_t, 32> kDeviceKey = {0x6b, 0x6b, 0x6b};

void parse(Input& in) {
    const Bytes plaintext = in.rest();
    const auto entries = parse_message_log(plaintext);
    if (!entries) return;
    for (const HistoryEntry& e : *entries) FUZZ_CHECK(is_valid_utf8(e.text));
    FUZZ_CHECK(encode_message_log(*entries) == plaintext);
}

void encode(Input& in, ByteView input) {
    FuzzRandom rng(input);
    Secret<32> device_key;
    random_bytes(device_key.span());
    std::vector<HistoryEntry> entries;
    const size_t count = in.u8() % (kMaxEntries + 1);
    for (size_t i = 0; i < count; ++i) {
        HistoryEntry e;
        e.from_peer = (in.u8() & 1) != 0;
        e.ts_ms = in.u64();
        const Bytes text = in.bytes(in.u8());
        e.text.assign(text.begin(), text.end());
        entries.push_back(std::move(e));
    }
    std::vector<HistoryEntry> stored = entries;
    for (HistoryEntry& e : stored) e.text = to_valid_utf8(as_bytes(e.text));

    const Bytes encoded = encode_message_log(entries);
    const auto parsed = parse_message_log(encoded);
    FUZZ_CHECK(parsed && *parsed == stored);

    const Bytes sealed = seal_message_log(entries, device_key);
    const auto opened = open_message_log(device_key, sealed);
    FUZZ_CHECK(opened && *opened == stored);
    Bytes changed = sealed;
    tamper(in, changed);
    const auto reopened = open_message_log(device_key, changed);
    FUZZ_CHECK(reopened.has_value() == (changed == sealed));
}

void open(Input& in) {
    const auto entries = open_message_log(kDeviceKey, in.rest());
    if (entries) FUZZ_CHECK(parse_message_log(encode_message_log(*entries)) == entries);
}

}  // namespace

std::vector<Seed> seeds() {
    FuzzRandom rng(1);
    const std::vector<HistoryEntry> entries = {{"hello", 1700000000000, false},
                                               {"caf\xC3\xA9 \xF0\x9F\x98\x80", 1700000001000, true},
                                               {"", 1700000002000, false}};
    std::vector<Seed> out;
    ByteWriter parse_seed;
    parse_seed.u8(static_cast<uint8_t>(Mode::Parse)).bytes(encode_message_log(entries));
    out.push_back({"parse_three_entries", parse_seed.take()});

    ByteWriter encode_seed;
    encode_seed.u8(static_cast<uint8_t>(Mode::Encode)).u8(3);
    encode_seed.u8(0).u64(1).u8(2).bytes(as_bytes("hi"));
    encode_seed.u8(1).u64(2).u8(5).bytes(as_bytes("\xC3\x28\xED\xA0\x80"));  // ill-formed
    encode_seed.u8(0).u64(3).u8(0);
    write_xor(encode_seed, 0, 0x01);  // the salt
    out.push_back({"encode_with_ill_formed_text", encode_seed.take()});

    ByteWriter open_seed;
    open_seed.u8(static_cast<uint8_t>(Mode::Open)).bytes(seal_message_log(entries, kDeviceKey));
    out.push_back({"open_sealed", open_seed.take()});
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (static_cast<Mode>(in.u8() % kModes)) {
        case Mode::Parse: parse(in); break;
        case Mode::Encode: encode(in, ByteView(data, size)); break;
        case Mode::Open: open(in); break;
    }
    return 0;
}
