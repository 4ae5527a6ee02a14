// The contact store: its plaintext parser, the trust-on-first-use pin and
// removal the program runs on names from outside (a peer's fingerprint text,
// an address someone typed), and the at-rest seal.
//
// Input: u8 mode, then
//   0 (parse): a plaintext. Whatever parses re-encodes to a map that parses
//     back equal; the encoding is the input itself exactly when the input's
//     names strictly ascend (the only freedom the layout leaves is order and
//     repetition); a record without root has an all-zero root.
//   1 (operations): pin/remove/verify/set-root steps on a map. Every pin
//     result matches the map before it (New, Known, Changed leaving the map
//     untouched, absent for a name the store could not read back, also
//     untouched), and after every step the map survives encode and parse
//     unchanged. At the end it survives seal and open; then the sealed map is
//     changed as the input asks and opens exactly when it is unchanged (the
//     device key is drawn for this input alone, see FuzzRandom).
//   2 (open): a sealed blob of any content under a fixed key; must not crash.
#include <string>

#include "contacts.hpp"
#include "utf8.hpp"
#include "fuzz_util.hpp"
#include "utf8.hpp"

namespace velmora::fuzz {
namespace {

enum class Mode : uint8_t { Parse = 0, Operations = 1, Open = 2 };
constexpr uint8_t kModes = 3;

enum class Step : uint8_t { Pin = 0, Remove = 1, Verify = 2, SetRoot = 3 };
constexpr uint8_t kSteps = 4;
constexpr size_t kMaxSteps = 32;

// The open mode's key: fixed, so that its seed can be a blob sealed under it.
constexpr std::array<uint8_t, 32> kDeviceKey = {0x5a, 0x5a, 0x5a};

std::array<uint8_t, 32> key_number(uint8_t i) {
    std::array<uint8_t, 32> k;
    k.fill(static_cast<uint8_t>(0x10 + i % 4));
    return k;
}

// Names: a u8 length and that many bytes; length 0xFF instead stands for a
// long run (u8 byte, u8 choosing 65534, 65535 or 65536 bytes), which crosses
// the 16-bit length field.
constexpr uint8_t kLongName = 0xFF;

std::string read_name(Input& in) {
    const uint8_t length = in.u8();
    if (length == kLongName) {
        const char c = static_cast<char>(in.u8());
        return std::string(kMaxContactNameSize - 1 + in.u8() % 3, c);
    }
    const Bytes b = in.bytes(length);
    return std::string(b.begin(), b.end());
}

// The record names of a well-formed plaintext, in file order.
std::vector<std::string> names_in_file(ByteView plaintext) {
    ByteReader r(plaintext);
    (void)r.u8();
    std::vector<std::string> names;
    while (r.remaining() > 0) {
        const ByteView name = *r.u16_prefixed();
        (void)r.take(kContactKeySize + 1);
        if (*r.u8() == 1) (void)r.take(kPairwiseRootSize);
        names.emplace_back(name.begin(), name.end());
    }
    return names;
}

void parse(Input& in) {
    const Bytes plaintext = in.rest();
    const auto map = parse_contacts(plaintext);
    if (!map) return;
    for (const auto& [name, c] : *map) {
        FUZZ_CHECK(is_valid_utf8(name));
        if (!c.has_root) FUZZ_CHECK(c.pairwise_root == Secret<kPairwiseRootSize>());
    }
    const SecretBytes encoded = encode_contacts(*map);
    const auto again = parse_contacts(encoded.get());
    FUZZ_CHECK(again && *again == *map);

    const std::vector<std::string> names = names_in_file(plaintext);
    const bool ascending = std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) == names.end();
    FUZZ_CHECK((encoded.get() == plaintext) == ascending);
}

void check_survives_storage(const ContactMap& map) {
    const SecretBytes encoded = encode_contacts(map);
    const auto parsed = parse_contacts(encoded.get());
    FUZZ_CHECK(parsed && *parsed == map);
}

void pin(Input& in, ContactMap& map) {
    const std::string name = read_name(in);
    const auto key = key_number(in.u8());
    const ContactMap before = map;
    const auto result = pin_contact(map, name, key);
    const bool storable = name.size() <= kMaxContactNameSize && is_valid_utf8(name);
    FUZZ_CHECK(result.has_value() == storable);
    if (!result) {
        FUZZ_CHECK(map == before);
        return;
    }
    const auto old = before.find(name);
    switch (result->kind) {
        case PinResult::Kind::New: {
            FUZZ_CHECK(old == before.end());
            ContactMap expected = before;
            Contact c;
            c.identity_key = key;
            expected.emplace(name, c);
            FUZZ_CHECK(map == expected);
            break;
        }
        case PinResult::Kind::Known:
            FUZZ_CHECK(old != before.end() && old->second.identity_key == key);
            FUZZ_CHECK(map == before);
            break;
        case PinResult::Kind::Changed:
            FUZZ_CHECK(old != before.end() && old->second.identity_key != key);
            FUZZ_CHECK(result->stored_key == old->second.identity_key);
            FUZZ_CHECK(map == before);
            break;
    }
}

void operations(Input& in, ByteView input) {
    FuzzRandom rng(input);
    Secret<32> device_key;
    random_bytes(device_key.span());
    ContactMap map;
    for (size_t i = 0; i < kMaxSteps && !in.empty(); ++i) {
        switch (static_cast<Step>(in.u8() % kSteps)) {
            case Step::Pin:
                pin(in, map);
                break;
            case Step::Remove: {
                const std::string name = read_name(in);
                ContactMap expected = map;
                const bool present = expected.erase(name) == 1;
                FUZZ_CHECK(remove_contact(map, name) == present);
                FUZZ_CHECK(map == expected);
                break;
            }
            case Step::Verify:
                if (auto it = map.find(read_name(in)); it != map.end()) it->second.verified = true;
                break;
            case Step::SetRoot:
                if (auto it = map.find(read_name(in)); it != map.end()) {
                    it->second.has_root = true;
                    it->second.pairwise_root.array().fill(in.u8());
                }
                break;
        }
        check_survives_storage(map);
    }

    const Bytes sealed = seal_contacts(map, device_key);
    const auto opened = open_contacts(device_key, sealed);
    FUZZ_CHECK(opened && *opened == map);
    Bytes changed = sealed;
    tamper(in, changed);
    const auto reopened = open_contacts(device_key, changed);
    FUZZ_CHECK(reopened.has_value() == (changed == sealed));
}

void open(Input& in) {
    const Bytes blob = in.rest();
    const auto map = open_contacts(kDeviceKey, blob);
    if (map) check_survives_storage(*map);
}

}  // namespace

std::vector<Seed> seeds() {
    FuzzRandom rng(1);
    std::vector<Seed> out;

    ContactMap map;
    (void)pin_contact(map, "Bob", key_number(0));
    (void)pin_contact(map, "bob", key_number(1));
    (void)pin_contact(map, "\xC3\xA9lise", key_number(2));
    map["bob"].verified = true;
    map["bob"].has_root = true;
    map["bob"].pairwise_root.array().fill(0x33);
    const SecretBytes plaintext = encode_contacts(map);
    ByteWriter parse_seed;
    parse_seed.u8(static_cast<uint8_t>(Mode::Parse)).bytes(plaintext.get());
    out.push_back({"parse_three_contacts", parse_seed.take()});

    ByteWriter empty_seed;
    empty_seed.u8(static_cast<uint8_t>(Mode::Parse)).u8(kContactsVersion);
    out.push_back({"parse_empty", empty_seed.take()});

    // The same records with the names out of order and one repeated.
    ByteWriter unordered;
    unordered.u8(static_cast<uint8_t>(Mode::Parse)).u8(kContactsVersion);
    for (const char* name : {"zed", "amy", "zed"}) {
        unordered.u16_prefixed(as_bytes(name)).bytes(key_number(3)).u8(0).u8(0);
    }
    out.push_back({"parse_unordered_repeated", unordered.take()});

    ByteWriter ops;
    ops.u8(static_cast<uint8_t>(Mode::Operations));
    auto name = [&](std::string_view n) { ops.u8(static_cast<uint8_t>(n.size())).bytes(n); };
    ops.u8(static_cast<uint8_t>(Step::Pin)); name("alice"); ops.u8(0);
    ops.u8(static_cast<uint8_t>(Step::Pin)); name("alice"); ops.u8(0);
    ops.u8(static_cast<uint8_t>(Step::Pin)); name("alice"); ops.u8(1);
    ops.u8(static_cast<uint8_t>(Step::Pin)); name("bad\xFF"); ops.u8(2);
    ops.u8(static_cast<uint8_t>(Step::Pin)).u8(kLongName).u8('x').u8(2).u8(3);  // 65536 bytes
    ops.u8(static_cast<uint8_t>(Step::Verify)); name("alice");
    ops.u8(static_cast<uint8_t>(Step::SetRoot)); name("alice"); ops.u8(0x44);
    ops.u8(static_cast<uint8_t>(Step::Pin)); name("carol"); ops.u8(3);
    ops.u8(static_cast<uint8_t>(Step::Remove)); name("carol");
    write_xor(ops, 20, 0x01);
    out.push_back({"operations", ops.take()});

    ByteWriter open_seed;
    open_seed.u8(static_cast<uint8_t>(Mode::Open)).bytes(seal_contacts(map, kDeviceKey));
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
        case Mode::Operations: operations(in, ByteView(data, size)); break;
        case Mode::Open: open(in); break;
    }
    return 0;
}
