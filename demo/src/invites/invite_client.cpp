// invite-create, invite-request and invite-accept, and the invites store that
// keeps the creator's pending secrets.
#include "invites/invite_client.hpp"

#include <array>
#include <optional>
#include <utility>

#include "base/commands.hpp"
#include "base/error.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "utf8.hpp"
#include "derive.hpp"
#include "invite.hpp"
#include "relay/relay_client.hpp"
#include "stores/stores.hpp"

namespace velmora {

namespace {

constexpr size_t kRecordLengthSize = 4;

std::string invites_path() { return profile_file("invites"); }

// The plaintext of an invite blob; absent when it is too short or does not
// open under the seal key.
std::optional<SecretBytes> open_invite_blob(Key32 seal_key, ByteView blob) {
    if (blob.size() < kInviteBlobNonceSize) return std::nullopt;
    const auto nonce = std::span<const uint8_t, kInviteBlobNonceSize>(blob.data(), kInviteBlobNonceSize);
    auto plain = aead_decrypt(seal_key, nonce, as_bytes(kInviteBlobAd), blob.subspan(kInviteBlobNonceSize));
    if (!plain) return std::nullopt;
    return SecretBytes(std::move(*plain));
}

// Whether `name` holds this key with this root already: the request was
// completed before.
bool already_pinned(const std::string& name, const PublicKey& key, Key32 root) {
    const ContactMap contacts = load_contacts();
    const auto it = contacts.find(name);
    return it != contacts.end() && it->second.identity_key == key && it->second.has_root &&
           ct_equal(it->second.pairwise_root.span(), root);
}

asio::awaitable<void> invite_request_body(std::string relay, std::string invite, std::string name) {
    const InviteRequestResult result = co_await invite_request(std::move(relay), std::move(invite), name);
    out_line("📌 added contact '" + name + "' (" + result.creator_fingerprint + ")");
    out_line("safety number (compare out-of-band to be sure it's really them): " + result.safety_emoji);
    out_line("✓ friend request sent — they'll add you when they next run 'invite-accept'.");
}

asio::awaitable<void> invite_accept_body(std::string relay) {
    const std::vector<AcceptedInvite> accepted = co_await invite_accept_pending(std::move(relay));
    if (accepted.empty()) {
        out_line("no pending friend requests found.");
        co_return;
    }
    for (const AcceptedInvite& entry : accepted)
        out_line("✓ accepted '" + entry.contact + "' — safety number: " + entry.safety_emoji);
    out_line("--- " + std::to_string(accepted.size()) + " new contact(s) added ---");
}

}  // namespace

// ---- the invites store ----

SecretBytes encode_invite_records(const InviteRecords& records) {
    size_t total = 0;
    for (const SecretBytes& r : records) total += kRecordLengthSize + r.get().size();
    // Sized once: a growing buffer would leave copies of the secrets behind.
    ByteWriter w(total);
    for (const SecretBytes& r : records) w.u32_prefixed(r.get());
    return SecretBytes(w.take());
}

InviteRecords decode_invite_records(ByteView plaintext) {
    InviteRecords records;
    ByteReader r(plaintext);
    while (r.remaining() >= kRecordLengthSize) {
        const auto record = r.u32_prefixed();
        if (!record) break;  // a truncated last record is dropped
        records.emplace_back(Bytes(record->begin(), record->end()));
    }
    return records;
}

Bytes seal_invites_store(Key32 device_key, const InviteRecords& records) {
    const SecretBytes plaintext = encode_invite_records(records);
    return seal_at_rest(device_key, as_bytes(kInvitesStoreLabel), plaintext.get());
}

std::optional<InviteRecords> open_invites_store(Key32 device_key, ByteView file) {
    if (auto plain = open_at_rest(device_key, as_bytes(kInvitesStoreLabel), file)) {
        const SecretBytes plaintext(std::move(*plain));
        return decode_invite_records(plaintext.get());
    }
    // The older form: the device key itself with a zero nonce. Read so that
    // invites made before keep working; the next write replaces it.
    const std::array<uint8_t, kAeadNonceSize> zero_nonce{};
    if (auto plain = aead_decrypt(device_key, zero_nonce, as_bytes(kInvitesStoreLabel), file)) {
        const SecretBytes plaintext(std::move(*plain));
        return decode_invite_records(plaintext.get());
    }
    return std::nullopt;
}

InviteRecords load_invites() {
    const std::string path = invites_path();
    std::optional<Bytes> file;
    try {
        file = read_file(path);
    } catch (const Error&) {
        rethrow_with_context("cannot read invites store " + path);
    }
    if (!file) return {};
    auto records = open_invites_store(device_key(), *file);
    if (!records) throw damaged_store_error("invites store", path);
    return std::move(*records);
}

std::string create_invite_hex() {
    const Identity identity = load_or_create_identity();
    auto [invite, secret] = invite_create(identity);
    InviteRecords records = load_invites();
    records.push_back(invite_secret_to_bytes(secret));
    const std::string path = invites_path();
    if (!write_file_atomic(path, seal_invites_store(device_key(), records)))
        throw Error("cannot write invites store " + path);
    return to_hex(invite_to_bytes(invite));
}

// ---- relay blobs ----

Bytes seal_invite_blob(Key32 seal_key, ByteView plaintext) {
    std::array<uint8_t, kInviteBlobNonceSize> nonce;
    random_bytes(nonce);
    Bytes blob(nonce.begin(), nonce.end());
    const Bytes sealed = aead_encrypt(seal_key, nonce, as_bytes(kInviteBlobAd), plaintext);
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    return blob;
}

// ---- the requester ----

asio::awaitable<InviteRequestResult> invite_request(std::string relay, std::string invite_text, std::string name) {
    // Before the invite is looked at, so a new profile has its identity even
    // when the invite is refused.
    const Identity identity = load_or_create_identity();

    const auto bytes = from_hex(trim_white_space(invite_text));
    if (!bytes) throw Error("invite is not valid hex");
    const auto invite = invite_from_bytes(*bytes);
    if (!invite) throw Error("malformed invite");
    const auto response = invite_respond(*invite, identity);
    if (!response) throw Error("invalid invite (bad prekey signature — wrong/forged invite)");

    // The pin's outcome is the user's to read: a name already pinned to
    // another key prints the warning, and the request still goes out.
    {
        const ProfileLock held = co_await lock_profile();
        tofu_pin_contact(held, name, response->creator_identity, response->pairwise_root.span());
    }
    InviteRequestResult result{fingerprint_groups(response->creator_identity),
                               safety_emoji(response->pairwise_root.span())};

    const Secret<32> seal_key = invite_seal_key(invite->token);
    Bytes blob = seal_invite_blob(seal_key.span(), invite_request_to_bytes(response->request));
    RelayEndpoint relay_at = relay_endpoint_from_env(std::move(relay));
    co_await deposit_blob(relay_at.address, std::move(relay_at.key), invite_request_location(invite->token),
                          std::move(blob), relay_at.pow_bits);
    co_return result;
}

// ---- the creator ----

asio::awaitable<std::vector<AcceptedInvite>> invite_accept_pending(std::string relay, PinnedRequests pinned) {
    const Identity identity = load_or_create_identity();
    const InviteRecords records = load_invites();
    const RelayEndpoint relay_at = relay_endpoint_from_env(std::move(relay));

    std::vector<AcceptedInvite> accepted;
    for (const SecretBytes& record : records) {
        const auto secret = invite_secret_from_bytes(record.get());
        if (!secret) continue;  // not an invite secret of ours
        const auto token = secret->token.span();
        const Secret<32> seal_key = invite_seal_key(token);
        // Peeked, not pulled: the requests stay on the relay until it drops
        // them, so a later run finds and accepts them again.
        const std::vector<Bytes> blobs =
            co_await peek_blobs(relay_at.address, relay_at.key, invite_request_location(token), relay_at.pow_bits);
        for (const Bytes& blob : blobs) {
            const auto plain = open_invite_blob(seal_key.span(), blob);
            if (!plain) continue;
            const auto request = invite_request_from_bytes(plain->get());
            if (!request) continue;
            const auto acceptance = invite_accept(*secret, identity, *request);
            if (!acceptance) continue;

            const std::string name = fingerprint_groups(acceptance->requester_identity);
            if (pinned == PinnedRequests::Skip &&
                already_pinned(name, acceptance->requester_identity, acceptance->pairwise_root.span()))
                continue;
            {
                const ProfileLock held = co_await lock_profile();
                tofu_pin_contact(held, name, acceptance->requester_identity, acceptance->pairwise_root.span());
            }
            co_await deposit_blob(relay_at.address, relay_at.key, invite_acceptance_location(token),
                                  seal_invite_blob(seal_key.span(), acceptance->signature), relay_at.pow_bits);
            accepted.push_back({name, safety_emoji(acceptance->pairwise_root.span())});
        }
    }
    co_return accepted;
}

// ---- the commands ----

void cmd_invite_create() {
    const std::string invite = create_invite_hex();
    out_line("Share this single-use invite with ONE person (out-of-band — QR/link):");
    out_line("");
    out_line(invite);
    out_line("");
    out_line("Then run:  velmora-demo invite-accept <relay>   (after they send a request)");
}

void cmd_invite_request(const std::string& relay, const std::string& invite, const std::string& name) {
    run_command_runtime([&]() { return invite_request_body(relay, invite, name); });
}

void cmd_invite_accept(const std::string& relay) {
    // Any record counts as pending here, whatever its length.
    if (load_invites().empty()) {
        out_line("no pending invites for this profile (run 'invite-create' first).");
        return;
    }
    run_command_runtime([&]() { return invite_accept_body(relay); });
}

}  // namespace velmora
