// Directory records as a contact finds them at the publisher's locator.
//
// Input: u8 mode, then
//   0 (sealed): u64 seq, u64 expires, u8 address count, each address as u8
//     kind and u16 length with that many bytes (length 0xFFFF: 257 bytes of
//     'a'), then a change (see tamper()) and u8 flags. The root is drawn for
//     this input alone (see FuzzRandom). Sealing succeeds
//     exactly when a reference check of the addresses passes (at most 8,
//     kinds 1 and 2, texts of at most 256 bytes of UTF-8). The sealed blob,
//     changed as asked, opens exactly when unchanged, to the record sealed,
//     and never with another root (flag bit 0) or another expected publisher
//     (bit 1).
//   1 (body): any body, signed by the publisher and sealed as a record is. It
//     opens exactly when a reference reader accepts the body (version 1, the
//     publisher's identity, at most 8 addresses of known kind with texts of
//     at most 256 bytes of UTF-8, nothing after them); the record then seals
//     back to the very body. Signed by another identity, it never opens.
#include <string>

#include "directory.hpp"
#include "fuzz_util.hpp"
#include "utf8.hpp"

namespace velmora::fuzz {
namespace {

enum class Mode : uint8_t { Sealed = 0, Body = 1 };
constexpr uint8_t kModes = 2;

constexpr uint16_t kLongText = 0xFFFF;
constexpr uint64_t kEpoch = 480'000;
constexpr std::array<uint8_t, 32> kRoot = {0xd1, 0x2e};

const Identity& publisher() {
    static const Identity id = Identity::from_seed(std::array<uint8_t, 32>{0x9b});
    return id;
}
const Identity& stranger() {
    static const Identity id = Identity::from_seed(std::array<uint8_t, 32>{0x9c});
    return id;
}

bool address_ok(const DirAddress& a) {
    const auto kind = static_cast<uint8_t>(a.kind);
    return (kind == 1 || kind == 2) && a.text.size() <= kDirMaxAddressSize && is_valid_utf8(a.text);
}

void sealed(Input& in, ByteView input) {
    // The root differs between any two inputs, so a record sealed by another
    // input never opens here.
    FuzzRandom rng(input);
    Secret<32> root;
    random_bytes(root.span());
    Secret<32> other_root = root;
    other_root[0] ^= 1;
    const uint64_t seq = in.u64();
    const uint64_t expires = in.u64();
    std::vector<DirAddress> addresses(in.u8() % 11);
    bool valid = addresses.size() <= kDirMaxAddresses;
    for (DirAddress& a : addresses) {
        a.kind = static_cast<DirAddressKind>(in.u8());
        const uint16_t length = in.u16();
        if (length == kLongText) {
            a.text.assign(kDirMaxAddressSize + 1, 'a');
        } else {
            const Bytes text = in.bytes(length);
            a.text.assign(text.begin(), text.end());
        }
        valid = valid && address_ok(a);
    }
    const auto record = seal_dir_record(root, publisher(), seq, expires, addresses, kEpoch);
    FUZZ_CHECK(record.has_value() == valid);
    if (!record) return;
    FUZZ_CHECK(record->locator == dir_locator(root, publisher().public_key(), kEpoch));

    Bytes blob = record->blob;
    tamper(in, blob);
    const uint8_t flags = in.u8();
    const auto opened = open_dir_record(root, publisher().public_key(), blob);
    FUZZ_CHECK(opened.has_value() == (blob == record->blob));
    if (opened) {
        const DirectoryRecord expected{publisher().public_key(), seq, expires, addresses};
        FUZZ_CHECK(*opened == expected);
    }
    if (flags & 1) FUZZ_CHECK(!open_dir_record(other_root, publisher().public_key(), blob));
    if (flags & 2) FUZZ_CHECK(!open_dir_record(root, stranger().public_key(), blob));
}

// The body read another way: byte offsets over the whole body.
bool reference_body(ByteView b) {
    if (b.size() < kDirBodyHeaderSize || b[0] != kDirRecordVersion) return false;
    if (!std::equal(b.begin() + 1, b.begin() + 1 + kPublicKeySize, publisher().public_key().begin())) return false;
    const size_t count = b[kDirBodyHeaderSize - 1];
    if (count > kDirMaxAddresses) return false;
    size_t at = kDirBodyHeaderSize;
    for (size_t i = 0; i < count; ++i) {
        if (b.size() - at < kDirAddressHeaderSize) return false;
        const uint8_t kind = b[at];
        const size_t length = size_t{b[at + 1]} << 8 | b[at + 2];
        at += kDirAddressHeaderSize;
        if ((kind != 1 && kind != 2) || length > kDirMaxAddressSize || b.size() - at < length) return false;
        if (!is_valid_utf8(b.subspan(at, length))) return false;
        at += length;
    }
    return at == b.size();
}

// body || signature, sealed the way a publisher seals: nonce, then the AEAD
// under the record key.
Bytes seal_body(ByteView body, const Identity& signer) {
    ByteWriter message;
    message.bytes(kDirRecordLabel).bytes(body);
    const Signature sig = signer.sign(message.buffer());
    ByteWriter plain;
    plain.bytes(body).bytes(sig);
    const Hash32 key = dir_hmac(kRoot, as_bytes(kDirKeyLabel), publisher().public_key(), {});
    const std::array<uint8_t, kAeadNonceSize> nonce{0x0c};
    ByteWriter blob;
    blob.bytes(nonce).bytes(aead_encrypt(key, nonce, as_bytes(kDirRecordAd), plain.buffer()));
    return blob.take();
}

void body(Input& in) {
    const bool by_stranger = (in.u8() & 1) != 0;
    const Bytes body = in.rest();
    const Bytes blob = seal_body(body, by_stranger ? stranger() : publisher());
    const auto opened = open_dir_record(kRoot, publisher().public_key(), blob);
    FUZZ_CHECK(opened.has_value() == (!by_stranger && reference_body(body)));
    if (!opened) return;

    // Sealed again from the record, the body is the same bytes.
    const auto again = seal_dir_record(kRoot, publisher(), opened->seq, opened->expires, opened->addresses, kEpoch);
    FUZZ_CHECK(again.has_value());
    const Hash32 key = dir_hmac(kRoot, as_bytes(kDirKeyLabel), publisher().public_key(), {});
    const auto plain = aead_decrypt(key, std::span<const uint8_t, kAeadNonceSize>(again->blob.data(), kAeadNonceSize),
                                    as_bytes(kDirRecordAd), ByteView(again->blob).subspan(kAeadNonceSize));
    FUZZ_CHECK(plain && plain->size() == body.size() + kSignatureSize);
    FUZZ_CHECK(std::equal(body.begin(), body.end(), plain->begin()));
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& fill) { out.push_back(written_seed(std::move(name), fill)); };
    auto address = [](ByteWriter& w, uint8_t kind, std::string_view text) {
        w.u8(kind).u16(static_cast<uint16_t>(text.size())).bytes(text);
    };
    auto sealed_head = [](ByteWriter& w, uint8_t count) {
        w.u8(static_cast<uint8_t>(Mode::Sealed)).u64(7).u64(1'800'000'000).u8(count);
    };
    make("sealed_two_addresses", [&](ByteWriter& w) {
        sealed_head(w, 2); address(w, 2, "192.0.2.1:9000"); address(w, 1, "");
        write_no_tamper(w); w.u8(3);
    });
    make("sealed_tag_byte", [&](ByteWriter& w) {
        sealed_head(w, 1); address(w, 2, "h:1"); write_xor(w, 30, 0x01); w.u8(0);
    });
    make("sealed_unknown_kind", [&](ByteWriter& w) { sealed_head(w, 1); address(w, 3, "x"); });
    make("sealed_text_257", [&](ByteWriter& w) { sealed_head(w, 1); w.u8(2).u16(kLongText); });
    make("sealed_nine_addresses", [&](ByteWriter& w) {
        sealed_head(w, 9);
        for (int i = 0; i < 9; ++i) address(w, 2, "a");
    });
    auto body_seed = [&](ByteWriter& w, uint8_t count) {
        w.u8(static_cast<uint8_t>(Mode::Body)).u8(0);
        w.u8(kDirRecordVersion).bytes(publisher().public_key()).u64(3).u64(4).u8(count);
    };
    make("body_one_address", [&](ByteWriter& w) { body_seed(w, 1); address(w, 1, "abc.onion"); });
    make("body_trailing_byte", [&](ByteWriter& w) { body_seed(w, 0); w.u8(0); });
    make("body_bad_utf8", [&](ByteWriter& w) { body_seed(w, 1); address(w, 2, "\xC0\xAF"); });
    make("body_by_stranger", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Body)).u8(1);
        w.u8(kDirRecordVersion).bytes(publisher().public_key()).u64(3).u64(4).u8(0);
    });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (static_cast<Mode>(in.u8() % kModes)) {
        case Mode::Sealed: sealed(in, ByteView(data, size)); break;
        case Mode::Body: body(in); break;
    }
    return 0;
}
