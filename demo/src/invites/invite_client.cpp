// invite-create, invite-request and invite-accept, and the invites store that
// keeps the creator's pending secrets.
#include "invites/invite_client.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "base/commands.hpp"
#include "base/error.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "offline/channel_carry.hpp"
#include "offline/invite_answers.hpp"
#include "offline/offline_client.hpp"
#include "utf8.hpp"
#include "derive.hpp"
#include "invite.hpp"
#include "relay/relay_client.hpp"
#include "stores/stores.hpp"

namespace velmora {

namespace {

constexpr size_t kRecordLengthSize = 4;

constexpr std::string_view kStoreWhat = "invites store";

std::string invites_path() { return profile_file("invites"); }

void write_invites(const InviteRecords& records) {
    const std::string path = invites_path();
    write_store_file(kStoreWhat, path, seal_invites_store(device_key(), records),
                     "cannot write " + std::string(kStoreWhat) + " " + path);
}

// The safety emoji of the root `name` holds now; of `fallback` when none.
std::string emoji_of_contact(const std::string& name, Key32 fallback) {
    const ContactMap contacts = load_contacts();
    const auto it = contacts.find(name);
    if (it != contacts.end() && it->second.has_root) return safety_emoji(it->second.pairwise_root.span());
    return safety_emoji(fallback);
}

asio::awaitable<void> invite_request_body(std::string relay, std::string invite, std::string name) {
    const InviteRequestResult result = co_await invite_request(std::move(relay), std::move(invite), std::move(name));
    out_line("📌 added contact '" + result.contact + "' (" + result.creator_fingerprint + ")");
    out_line("safety number (compare out-of-band to be sure it's really them): " + result.safety_emoji);
    out_line("✓ friend request sent — they'll add you when they next run 'invite-accept'.");
}

asio::awaitable<void> invite_accept_body(std::string relay) {
    const AcceptedInvites result = co_await invite_accept_pending(std::move(relay));
    const std::vector<AcceptedInvite>& accepted = result.accepted;
    if (accepted.empty() && result.refused.empty()) out_line("no pending friend requests found.");
    for (const AcceptedInvite& entry : accepted)
        out_line("✓ accepted '" + entry.contact + "' — safety number: " + entry.safety_emoji);
    if (!accepted.empty()) out_line("--- " + std::to_string(accepted.size()) + " new contact(s) added ---");
    if (result.refused.empty()) co_return;
    // Each on a line of its own; the last one is the command's failure.
    for (size_t i = 0; i + 1 < result.refused.size(); ++i) err_line("error: " + result.refused[i]);
    throw Error(result.refused.back());
}

// One pending invite with requests waiting, under the profile lock: the
// first request in the relay's order that the invite's secret completes wins,
// whoever sent it. Absent when the invite is no longer pending (another
// process completed it), no request is valid, or the requester cannot be
// pinned.
asio::awaitable<std::optional<AcceptedInvite>> accept_first_request(const RelayEndpoint& relay, InviteToken token,
                                                                    const std::vector<Bytes>& blobs) {
    const ProfileLock lock = co_await lock_profile();
    std::optional<InviteSecret> secret;
    for (const SecretBytes& record : load_invites()) {
        auto parsed = invite_secret_from_bytes(record.get());
        if (parsed && ct_equal(parsed->token.span(), token)) secret = std::move(parsed);
    }
    if (!secret) co_return std::nullopt;

    const Identity identity = load_or_create_identity();
    const Secret<32> seal_key = invite_seal_key(token);
    std::optional<InviteAcceptance> acceptance;
    for (const Bytes& blob : blobs) {
        const auto plain = open_invite_blob(seal_key.span(), blob);
        if (!plain) continue;
        const auto request = invite_request_from_bytes(plain->get());
        if (!request) continue;
        acceptance = invite_accept(*secret, identity, *request);
        if (acceptance) break;
    }
    if (!acceptance) co_return std::nullopt;

    const PublicKey& requester = acceptance->requester_identity;
    const std::string fp = fingerprint_groups(requester);
    const ContactMap contacts = load_contacts();
    const std::string name = contact_name_for_key(contacts, requester, fp).value_or(fp);
    // Our answers to their invites are forgotten below. An answer pins its
    // creator once the relay has it, so only a requester pinned here already
    // can be the creator of one that matters: for them a store of answers
    // that cannot be read stops the acceptance before anything changes;
    // someone new goes ahead without it.
    bool answers_readable = true;
    try {
        (void)load_invite_answers();
    } catch (const std::exception&) {
        if (contact_name_for_key(contacts, requester)) throw;
        answers_readable = false;
    }
    const Key32 root = acceptance->pairwise_root.span();
    // A contact already, on another root: both sides go over to this one.
    (void)co_await leave_old_root(lock, relay, name, requester, root);
    const auto before = contacts.find(name);
    const bool new_root = before == contacts.end() || !before->second.has_root ||
                          !ct_equal(before->second.pairwise_root.span(), root);
    tofu_pin_contact(lock, name, requester, root);
    // A name holding someone else (its warning is printed): not pinned, so
    // nothing is sent; the invite stays for its first request.
    if (contacts.contains(name) && contacts.at(name).identity_key != requester) co_return std::nullopt;
    // Our own answers to their earlier invites ran on the roots this one
    // replaces: an acceptance of one found later must not move us back.
    if (new_root && answers_readable) forget_invite_answers(lock, requester);

    std::exception_ptr failure;
    try {
        co_await deposit_blob(relay, invite_acceptance_location(token),
                              seal_invite_blob(seal_key.span(), acceptance->signature));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) throw Error(relay_failure_text(relay.address, failure));
    // Spent: no later request for it is ever completed.
    remove_invite(lock, token);
    co_return AcceptedInvite{name, emoji_of_contact(name, root)};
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
    auto records = open_store_file(kStoreWhat, invites_path(),
                                   [](ByteView file) { return open_invites_store(device_key(), file); });
    return records ? std::move(*records) : InviteRecords{};
}

std::string create_invite_hex(const ProfileLock& lock) {
    (void)lock;  // proof that the store is ours to rewrite
    const Identity identity = load_or_create_identity();
    auto [invite, secret] = invite_create(identity);
    InviteRecords records = load_invites();
    records.push_back(invite_secret_to_bytes(secret));
    write_invites(records);
    return to_hex(invite_to_bytes(invite));
}

std::string create_invite_hex() { return create_invite_hex(lock_profile_blocking()); }

void remove_invite(const ProfileLock& lock, std::span<const uint8_t, kInviteTokenSize> token) {
    (void)lock;  // proof that the store is ours to rewrite
    InviteRecords records = load_invites();
    std::erase_if(records, [&](const SecretBytes& record) {
        const auto secret = invite_secret_from_bytes(record.get());
        return secret && ct_equal(secret->token.span(), token);
    });
    write_invites(records);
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
    // Answering it would make this profile its own contact.
    if (response->creator_identity == identity.public_key()) throw Error("this is your own invite");
    // Checked now: the pin comes after the deposit, when nothing may fail.
    if (!is_valid_utf8(name) || name.size() > kMaxContactNameSize) throw Error(std::string(kContactNameRuleText));

    const InviteToken& token = invite->token;
    const PublicKey& creator = response->creator_identity;
    const RelayEndpoint relay_at = relay_endpoint_from_env(std::move(relay));

    // Answered before: the creator may have decided meanwhile.
    {
        InviteAnswers answers = load_invite_answers();
        const auto it = find_invite_answer(answers, token);
        if (it != answers.end() && it->creator == creator && it->state == InviteAnswerState::Sent) {
            const InviteOutcome outcome = co_await read_invite_outcome(relay_at, *it);
            if (outcome == InviteOutcome::Lost) {
                const auto text = co_await settle_invite_answer(relay_at, token, outcome);
                throw Error(text ? *text : lost_invite_text(it->name));
            }
            if (outcome == InviteOutcome::Won) {
                // Accepted: a contact already, nothing to send again.
                (void)co_await settle_invite_answer(relay_at, token, outcome);
                const ContactMap contacts = load_contacts();
                const std::string pinned = contact_name_for_key(contacts, creator, it->name).value_or(it->name);
                co_return InviteRequestResult{pinned, fingerprint_groups(creator),
                                              emoji_of_contact(pinned, it->root.span())};
            }
        }
    }

    const ProfileLock lock = co_await lock_profile();
    InviteAnswers answers = load_invite_answers();
    auto it = find_invite_answer(answers, token);
    if (it != answers.end() && it->creator != creator)
        throw Error("invalid invite (bad prekey signature — wrong/forged invite)");
    if (it != answers.end() && it->state == InviteAnswerState::Lost) throw Error(lost_invite_text(it->name));
    if (it == answers.end()) {
        const ContactMap contacts = load_contacts();
        std::string contact = name;
        if (auto pinned = contact_name_for_key(contacts, creator, name)) {
            contact = *pinned;
        } else if (contacts.contains(name)) {
            throw Error("'" + name + "' is pinned to another identity — choose another name; no friend request was sent");
        }
        // A new invite from them replaces one they completed for someone else.
        std::erase_if(answers, [&](const InviteAnswer& a) {
            return a.creator == creator && a.state == InviteAnswerState::Lost;
        });
        InviteAnswer answer;
        answer.token = token;
        answer.creator = creator;
        answer.root = response->pairwise_root;
        answer.transcript = response->transcript;
        const Secret<32> seal_key = invite_seal_key(token);
        answer.blob = seal_invite_blob(seal_key.span(), invite_request_to_bytes(response->request));
        answer.name = contact;
        answers.push_back(std::move(answer));
        // Kept before it leaves: a second try must send these very bytes, or
        // the two sides could end with different roots.
        save_invite_answers(lock, answers);
        it = answers.end() - 1;
    }

    co_await deposit_blob(relay_at, invite_request_location(token), it->blob);

    // The relay has the request: the creator becomes a contact.
    const ContactMap contacts = load_contacts();
    const std::string contact = contact_name_for_key(contacts, creator, it->name).value_or(it->name);
    tofu_pin_contact(lock, contact, creator, it->root.span());
    if (it->state == InviteAnswerState::Unsent) {
        it->state = InviteAnswerState::Sent;
        it->sent_at = unix_now();
    }
    it->name = contact;
    save_invite_answers(lock, answers);
    // The root this invite makes, which both sides hold once it is accepted
    // (a contact already moves over to it then).
    co_return InviteRequestResult{contact, fingerprint_groups(creator), safety_emoji(it->root.span())};
}

// ---- the creator ----

asio::awaitable<AcceptedInvites> invite_accept_pending(std::string relay) {
    const InviteRecords records = load_invites();
    const RelayEndpoint relay_at = relay_endpoint_from_env(std::move(relay));

    AcceptedInvites result;
    for (const SecretBytes& record : records) {
        const auto secret = invite_secret_from_bytes(record.get());
        if (!secret) continue;  // not an invite secret of ours
        InviteToken token;
        std::copy(secret->token.span().begin(), secret->token.span().end(), token.begin());
        // Peeked, not pulled, and without the lock: a proof of work per
        // invite; the lock is taken only where a request is completed.
        std::vector<Bytes> blobs;
        std::exception_ptr failure;
        try {
            blobs = co_await peek_blobs(relay_at, invite_request_location(token));
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        // Named, as every command names the relay that failed it.
        if (failure) throw Error(relay_failure_text(relay_at.address, failure));
        if (blobs.empty()) continue;
        std::string refused;
        try {
            if (auto entry = co_await accept_first_request(relay_at, token, blobs))
                result.accepted.push_back(std::move(*entry));
        } catch (const std::exception& e) {
            // A file that cannot be read stops what needs it; the other
            // invites go on.
            if (error_kind(e) != ErrorKind::InvalidData) throw;
            refused = error_chain_text(e);
        }
        if (!refused.empty() && std::find(result.refused.begin(), result.refused.end(), refused) == result.refused.end())
            result.refused.push_back(std::move(refused));
    }
    co_return result;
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
