// The invites store, which keeps the creator's pending invite secrets: its
// plaintext reader, and the file in both of its forms (the salted at-rest
// seal, and the older one encrypted under the device key itself with a zero
// nonce, still read).
//
// Input: u8 mode, then
//   0 (plaintext): any bytes. The reader is lenient: it keeps the records
//     before the first one that does not fit, as a reference reader over
//     byte offsets finds them, and writing those back gives exactly the bytes
//     it read; what it leaves is shorter than a length field or a record cut
//     short.
//   1 (file): u8 flags (bit 0: the older form, bit 1: opened under another
//     device key), u8 record count, each record u8 kind (0: the size of an
//     invite secret, filled with u8; else u8 length and bytes), then a change
//     (see tamper()). The file opens exactly when unchanged and under its own
//     key, to the very records, in either form.
#include "fuzz_util.hpp"
#include "invite.hpp"
#include "invites/invite_client.hpp"

namespace velmora::fuzz {
namespace {

enum class Mode : uint8_t { Plaintext = 0, File = 1 };
constexpr uint8_t kModes = 2;

std::vector<Bytes> as_plain(const InviteRecords& records) {
    std::vector<Bytes> out;
    for (const SecretBytes& r : records) out.push_back(r.get());
    return out;
}

Bytes older_form(Key32 key, const InviteRecords& records) {
    const std::array<uint8_t, kAeadNonceSize> zero{};
    return aead_encrypt(key, zero, as_bytes(kInvitesStoreLabel), encode_invite_records(records).get());
}

void plaintext(Input& in) {
    const Bytes p = in.rest();
    std::vector<Bytes> expected;
    size_t at = 0;
    while (p.size() - at >= 4) {
        const uint64_t length = load_be32(p.data() + at);
        if (p.size() - at - 4 < length) break;
        expected.emplace_back(p.begin() + static_cast<ptrdiff_t>(at + 4),
                              p.begin() + static_cast<ptrdiff_t>(at + 4 + length));
        at += 4 + length;
    }
    const InviteRecords records = decode_invite_records(p);
    FUZZ_CHECK(as_plain(records) == expected);
    FUZZ_CHECK(encode_invite_records(records).get() == Bytes(p.begin(), p.begin() + static_cast<ptrdiff_t>(at)));
}

void file(Input& in, ByteView input) {
    // The device key and the seal's salt: a store file of another input
    // never opens here.
    FuzzRandom rng(input);
    Secret<32> device_key;
    random_bytes(device_key.span());
    Secret<32> other_key = device_key;
    other_key[31] ^= 0x80;
    const uint8_t flags = in.u8();
    InviteRecords records;
    const size_t count = in.u8() % 6;
    for (size_t i = 0; i < count; ++i) {
        if (in.u8() % 2 == 0)
            records.emplace_back(Bytes(kInviteSecretSize, in.u8()));
        else
            records.emplace_back(in.bytes(in.u8()));
    }
    const bool older = (flags & 1) != 0;
    const Bytes sealed = older ? older_form(device_key, records) : seal_invites_store(device_key, records);
    Bytes changed = sealed;
    tamper(in, changed);
    const bool under_other_key = (flags & 2) != 0;
    const auto opened = open_invites_store(under_other_key ? other_key : device_key, changed);
    FUZZ_CHECK(opened.has_value() == (changed == sealed && !under_other_key));
    if (opened) FUZZ_CHECK(as_plain(*opened) == as_plain(records));
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& fill) { out.push_back(written_seed(std::move(name), fill)); };
    auto mode = [](ByteWriter& w, Mode m) { w.u8(static_cast<uint8_t>(m)); };
    make("plaintext_two_records", [&](ByteWriter& w) {
        mode(w, Mode::Plaintext); w.u32_prefixed(as_bytes("first")).u32_prefixed(as_bytes(""));
    });
    make("plaintext_torn_record", [&](ByteWriter& w) {
        mode(w, Mode::Plaintext); w.u32_prefixed(as_bytes("kept")).u32(10).bytes(as_bytes("short"));
    });
    make("plaintext_three_trailing_bytes", [&](ByteWriter& w) {
        mode(w, Mode::Plaintext); w.u32_prefixed(as_bytes("kept")).u8(0).u8(0).u8(1);
    });
    make("file_salted", [&](ByteWriter& w) {
        mode(w, Mode::File); w.u8(0).u8(2).u8(0).u8(0x33).u8(1).u8(3).bytes(as_bytes("odd")); write_no_tamper(w);
    });
    make("file_older_form", [&](ByteWriter& w) {
        mode(w, Mode::File); w.u8(1).u8(1).u8(0).u8(0x44); write_no_tamper(w);
    });
    make("file_older_form_other_key", [&](ByteWriter& w) {
        mode(w, Mode::File); w.u8(3).u8(1).u8(0).u8(0x44); write_no_tamper(w);
    });
    make("file_salt_byte", [&](ByteWriter& w) {
        mode(w, Mode::File); w.u8(0).u8(1).u8(1).u8(1).u8('x'); write_xor(w, 2, 0x08);
    });
    make("file_empty_store", [&](ByteWriter& w) { mode(w, Mode::File); w.u8(0).u8(0); write_truncate(w, 31); });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (static_cast<Mode>(in.u8() % kModes)) {
        case Mode::Plaintext: plaintext(in); break;
        case Mode::File: file(in, ByteView(data, size)); break;
    }
    return 0;
}
