// Invites: the invite text someone hands over, the friend request that
// arrives through the relay, and the creator's pending secret.
//
// Input: u8 mode, then
//   0 (parse): any bytes, given to the three parsers. Each accepts exactly at
//     its own size, and what it accepts writes back to the very input.
//   1 (respond): an honest invite of this input (keys drawn for this input
//     alone, see FuzzRandom) changed as the input asks (see tamper()), then
//     answered. With the signed part (all but the token) unchanged it is
//     answered, the creator accepts the request, both end with the same root,
//     and the acceptance verifies as the creator's role only. Whatever is
//     answered names a key that signs in this process: an invite is anyone's
//     to make, but only under a key of their own, and a key whose signatures
//     anyone can make (small order) must never pass.
//   2 (accept): an honest request for an honest invite, changed as the input
//     asks, with u8 flags (bit 0: the creator has rotated to another
//     identity since). The creator accepts exactly when the request is
//     unchanged and the identity is the invite's, and then agrees with the
//     requester. A forged request (a small-order identity whose signature
//     anyone can make) is a changed request and must be refused.
#include "fuzz_util.hpp"
#include "invite.hpp"

namespace velmora::fuzz {
namespace {

enum class Mode : uint8_t { Parse = 0, Respond = 1, Accept = 2 };
constexpr uint8_t kModes = 3;

// The part of an invite its signature covers.
constexpr size_t kSignedInviteSize = kInviteSize - kInviteTokenSize;

const Identity& creator() {
    static const Identity id = Identity::from_seed(std::array<uint8_t, 32>{0xc1});
    return id;
}
const Identity& rotated_creator() {
    static const Identity id = Identity::from_seed(std::array<uint8_t, 32>{0xc2});
    return id;
}
const Identity& requester() {
    static const Identity id = Identity::from_seed(std::array<uint8_t, 32>{0x4e});
    return id;
}

void parse(Input& in) {
    const Bytes bytes = in.rest();
    const auto invite = invite_from_bytes(bytes);
    FUZZ_CHECK(invite.has_value() == (bytes.size() == kInviteSize));
    if (invite) FUZZ_CHECK(invite_to_bytes(*invite) == bytes);
    const auto request = invite_request_from_bytes(bytes);
    FUZZ_CHECK(request.has_value() == (bytes.size() == kInviteRequestSize));
    if (request) FUZZ_CHECK(invite_request_to_bytes(*request) == bytes);
    const auto secret = invite_secret_from_bytes(bytes);
    FUZZ_CHECK(secret.has_value() == (bytes.size() == kInviteSecretSize));
    if (secret) FUZZ_CHECK(invite_secret_to_bytes(*secret).get() == bytes);
}

// The creator's side of a request, checked against the requester's.
void check_agreement(const InviteAcceptance& accepted, const InviteResponse& response, const Identity& signer) {
    FUZZ_CHECK(accepted.pairwise_root == response.pairwise_root);
    FUZZ_CHECK(accepted.shared_secret == response.shared_secret);
    FUZZ_CHECK(accepted.requester_identity == requester().public_key());
    const PublicKey& key = signer.public_key();
    FUZZ_CHECK(verify_identity_signature(
        key, invite_transcript_statement(kInviteRoleCreator, response.transcript), accepted.signature));
    FUZZ_CHECK(!verify_identity_signature(
        key, invite_transcript_statement(kInviteRoleRequester, response.transcript), accepted.signature));
}

void respond(Input& in, ByteView input) {
    FuzzRandom rng(input);
    const auto [invite, secret] = invite_create(creator());
    const Bytes honest = invite_to_bytes(invite);
    Bytes wire = honest;
    tamper(in, wire);
    const auto received = invite_from_bytes(wire);
    if (!received) return;
    const auto response = invite_respond(*received, requester());
    const bool signed_part_unchanged = std::equal(honest.begin(), honest.begin() + kSignedInviteSize, wire.begin());
    if (signed_part_unchanged) FUZZ_CHECK(response.has_value());
    if (!response) return;
    // Only the owner of a key can sign an invite: whatever is answered names
    // a key whose signatures this process makes (the creator's own invites of
    // other inputs are genuine too). Any other key would be a forgery.
    const PublicKey& named = response->creator_identity;
    FUZZ_CHECK(named == received->identity);
    FUZZ_CHECK(named == creator().public_key() || named == rotated_creator().public_key() ||
               named == requester().public_key());
    if (!signed_part_unchanged) return;
    const auto accepted = invite_accept(secret, creator(), response->request);
    FUZZ_CHECK(accepted.has_value());
    check_agreement(*accepted, *response, creator());
}

void accept(Input& in, ByteView input) {
    FuzzRandom rng(input);
    const auto [invite, secret] = invite_create(creator());
    const auto response = invite_respond(invite, requester());
    FUZZ_CHECK(response.has_value());
    const Bytes honest = invite_request_to_bytes(response->request);
    Bytes wire = honest;
    tamper(in, wire);
    const bool rotated = (in.u8() & 1) != 0;
    const auto request = invite_request_from_bytes(wire);
    if (!request) return;
    const Identity& signer = rotated ? rotated_creator() : creator();
    const auto accepted = invite_accept(secret, signer, *request);
    FUZZ_CHECK(accepted.has_value() == (wire == honest && !rotated));
    if (accepted) check_agreement(*accepted, *response, signer);
}

// The neutral point as identity, with R = the neutral point and S = 0: the
// plain cofactorless check accepts it for every message.
Bytes neutral_forgery() {
    Bytes b(kPublicKeySize + kSignatureSize, 0);
    b[0] = 0x01;
    b[kPublicKeySize] = 0x01;
    return b;
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& body) {
        ByteWriter w;
        body(w);
        out.push_back({std::move(name), w.take()});
    };
    auto mode = [](ByteWriter& w, Mode m) { w.u8(static_cast<uint8_t>(m)); };
    {
        FuzzRandom rng(1);
        const auto created = invite_create(creator());
        const Invite& invite = created.first;
        const InviteSecret& secret = created.second;
        const auto response = invite_respond(invite, requester());
        make("parse_invite", [&](ByteWriter& w) { mode(w, Mode::Parse); w.bytes(invite_to_bytes(invite)); });
        make("parse_request", [&](ByteWriter& w) {
            mode(w, Mode::Parse); w.bytes(invite_request_to_bytes(response->request)); });
        make("parse_secret", [&](ByteWriter& w) { mode(w, Mode::Parse); w.bytes(invite_secret_to_bytes(secret).get()); });
    }
    make("respond_honest", [&](ByteWriter& w) { mode(w, Mode::Respond); write_no_tamper(w); });
    make("respond_token_changed", [&](ByteWriter& w) {
        mode(w, Mode::Respond); write_xor(w, kInviteSize - 1, 0x01); });
    make("respond_mlkem_key_changed", [&](ByteWriter& w) { mode(w, Mode::Respond); write_xor(w, 100, 0x02); });
    make("respond_small_order_creator", [&](ByteWriter& w) {
        mode(w, Mode::Respond);
        // Identity in front, signature after the two keys.
        const Bytes forgery = neutral_forgery();
        Bytes invite(kInviteSize, 0);
        std::copy_n(forgery.begin(), kPublicKeySize, invite.begin());
        std::copy(forgery.begin() + kPublicKeySize, forgery.end(), invite.begin() + kSignedInviteSize - kSignatureSize);
        write_replace(w, invite);
    });
    make("accept_honest", [&](ByteWriter& w) { mode(w, Mode::Accept); write_no_tamper(w); w.u8(0); });
    make("accept_after_rotation", [&](ByteWriter& w) { mode(w, Mode::Accept); write_no_tamper(w); w.u8(1); });
    make("accept_ciphertext_changed", [&](ByteWriter& w) {
        mode(w, Mode::Accept); write_xor(w, kPublicKeySize + kX25519Size + 5, 0x10); w.u8(0); });
    make("accept_small_order_requester", [&](ByteWriter& w) {
        mode(w, Mode::Accept);
        // Identity at the front, signature at the end of the request.
        const Bytes forgery = neutral_forgery();
        Bytes request(kInviteRequestSize, 0);
        std::copy_n(forgery.begin(), kPublicKeySize, request.begin());
        std::copy(forgery.begin() + kPublicKeySize, forgery.end(), request.end() - kSignatureSize);
        write_replace(w, request);
        w.u8(0);
    });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (static_cast<Mode>(in.u8() % kModes)) {
        case Mode::Parse: parse(in); break;
        case Mode::Respond: respond(in, ByteView(data, size)); break;
        case Mode::Accept: accept(in, ByteView(data, size)); break;
    }
    return 0;
}
