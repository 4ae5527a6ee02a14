#include "offline/invite_answers.hpp"

#include <algorithm>
#include <utility>

#include "base/error.hpp"
#include "base/profile.hpp"
#include "offline/channel_carry.hpp"
#include "offline/contact_lock.hpp"
#include "offline/offline_store.hpp"
#include "stores/stores.hpp"
#include "utf8.hpp"

namespace velmora {

namespace {

constexpr std::string_view kStoreWhat = "invite answers file";

bool known_state(uint8_t v) { return v <= static_cast<uint8_t>(InviteAnswerState::Lost); }

// The signatures that open at the acceptance location.
std::vector<Signature> acceptance_signatures(Key32 seal_key, const std::vector<Bytes>& blobs) {
    std::vector<Signature> out;
    for (const Bytes& blob : blobs) {
        const auto plain = open_invite_blob(seal_key, blob);
        if (!plain || plain->get().size() != kSignatureSize) continue;
        Signature sig;
        std::copy(plain->get().begin(), plain->get().end(), sig.begin());
        out.push_back(sig);
    }
    return out;
}

// The lost answer's effects on the creator's contact, before the answer is
// marked: a root no one else holds must not carry offline messages, and a
// channel started from it would go on under a later root. The name the
// creator is pinned under, or the answer's own when it is pinned nowhere.
// Sets `marked` to the number of messages sent on that root that the
// history now says were never delivered.
std::string give_up_lost_root(const ProfileLock& lock, const InviteAnswer& answer, size_t& marked) {
    const ContactMap contacts = load_contacts();
    const auto name = contact_name_for_key(contacts, answer.creator, answer.name);
    if (!name) return answer.name;
    const Contact& contact = contacts.at(*name);
    if (!contact.has_root || !ct_equal(contact.pairwise_root.span(), answer.root.span())) return *name;

    // Everything sent to them since the pin went on this root, which the
    // creator never had: first in the history, while the root still says
    // whose they were (a rerun marks nothing twice).
    marked = mark_sent_never_delivered(*name, answer.sent_at * 1000);

    const std::string own = compact_fingerprint(load_or_create_identity().public_key());
    // The channel and the files beside it: no chain runs on from this root.
    remove_offline_channel_files(lock, own, answer.creator);
    (void)update_contacts(lock, [&](ContactMap& map) {
        const auto it = map.find(*name);
        if (it == map.end() || it->second.identity_key != answer.creator || !it->second.has_root ||
            !ct_equal(it->second.pairwise_root.span(), answer.root.span()))
            return false;
        it->second.has_root = false;
        it->second.pairwise_root = Secret<32>();
        return true;
    });
    return *name;
}

// The creator accepted our answer while pinned here with another root (we
// were contacts already): it runs on the answer's root now, and so do we.
asio::awaitable<void> take_answer_root(const ProfileLock& lock, const RelayEndpoint& relay, const std::string& name,
                                       const InviteAnswer& answer) {
    (void)co_await leave_old_root(lock, relay, name, answer.creator, answer.root.span());
    // Without a root now (given up above, or by a run stopped after that).
    (void)update_contacts(lock, [&](ContactMap& map) {
        const auto c = map.find(name);
        if (c == map.end() || c->second.identity_key != answer.creator || c->second.has_root) return false;
        remove_contact_pair_files(lock, answer.creator);
        c->second.pairwise_root = Secret<32>(answer.root.span());
        c->second.has_root = true;
        return true;
    });
}

}  // namespace

InviteAnswers::iterator find_invite_answer(InviteAnswers& answers, const InviteToken& token) {
    return std::find_if(answers.begin(), answers.end(), [&](const InviteAnswer& a) { return a.token == token; });
}

// ---- the store ----

SecretBytes encode_invite_answers(const InviteAnswers& answers) {
    size_t total = 1;
    for (const InviteAnswer& a : answers)
        total += kInviteTokenSize + kPublicKeySize + 32 + a.transcript.size() + a.blob.size() + 8 + 1 + 2 +
                 a.name.size();
    // Sized once: a growing buffer would leave copies of the roots behind.
    ByteWriter w(total);
    w.u8(kInviteAnswersVersion);
    for (const InviteAnswer& a : answers) {
        w.bytes(a.token).bytes(a.creator).bytes(a.root.span()).bytes(a.transcript).bytes(a.blob);
        w.u64(a.sent_at).u8(static_cast<uint8_t>(a.state)).u16_prefixed(as_bytes(a.name));
    }
    return SecretBytes(w.take());
}

std::optional<InviteAnswers> decode_invite_answers(ByteView plaintext) {
    ByteReader r(plaintext);
    const auto version = r.u8();
    if (!version || *version != kInviteAnswersVersion) return std::nullopt;
    InviteAnswers answers;
    while (r.remaining() > 0) {
        InviteAnswer a;
        const auto token = r.array<kInviteTokenSize>();
        const auto creator = r.array<kPublicKeySize>();
        const auto root = r.take(32);
        const auto transcript = r.take(kInviteTranscriptSize);
        const auto blob = r.take(kInviteRequestBlobSize);
        const auto sent_at = r.u64();
        const auto state = r.u8();
        const auto name = r.u16_prefixed();
        if (!token || !creator || !root || !transcript || !blob || !sent_at || !state || !name) return std::nullopt;
        if (!known_state(*state) || !is_valid_utf8(*name)) return std::nullopt;
        a.token = *token;
        a.creator = *creator;
        a.root = Secret<32>(std::span<const uint8_t, 32>(root->data(), 32));
        a.transcript.assign(transcript->begin(), transcript->end());
        a.blob.assign(blob->begin(), blob->end());
        a.sent_at = *sent_at;
        a.state = static_cast<InviteAnswerState>(*state);
        a.name.assign(reinterpret_cast<const char*>(name->data()), name->size());
        answers.push_back(std::move(a));
    }
    if (!r.expect_end()) return std::nullopt;
    return answers;
}

std::string invite_answers_path() { return profile_file("invite-answers"); }

InviteAnswers load_invite_answers() {
    auto answers = open_store_file(kStoreWhat, invite_answers_path(), [](ByteView file) -> std::optional<InviteAnswers> {
        auto plain = open_at_rest(device_key(), as_bytes(kInviteAnswersAtRestLabel), file);
        if (!plain) return std::nullopt;
        const SecretBytes plaintext(std::move(*plain));
        return decode_invite_answers(plaintext.get());
    });
    return answers ? std::move(*answers) : InviteAnswers{};
}

void save_invite_answers(const ProfileLock& lock, const InviteAnswers& answers) {
    (void)lock;  // proof that the store is ours to rewrite
    for (const InviteAnswer& a : answers)
        if (a.name.size() > kMaxContactNameSize || a.transcript.size() != kInviteTranscriptSize ||
            a.blob.size() != kInviteRequestBlobSize)
            throw Error("an invite answer does not fit its store");
    const SecretBytes plaintext = encode_invite_answers(answers);
    const std::string path = invite_answers_path();
    // Synced: the answer must outlive a crash before the relay sees it, or a
    // second try would make another root than the one the creator completes.
    write_store_file(kStoreWhat, path, seal_at_rest(device_key(), as_bytes(kInviteAnswersAtRestLabel), plaintext.get()));
}

std::string lost_invite_text(std::string_view name, size_t never_delivered) {
    std::string text = "'" + std::string(name) + "' accepted another answer to this invite — ask them for a new one";
    if (never_delivered > 0)
        text += "; " + std::to_string(never_delivered) + " message(s) you sent them were never delivered";
    return text;
}

// ---- what the relay shows ----

asio::awaitable<InviteOutcome> read_invite_outcome(const RelayEndpoint& relay, const InviteAnswer& answer) {
    const Secret<32> seal_key = invite_seal_key(answer.token);
    const std::vector<Bytes> acceptances = co_await peek_blobs(relay, invite_acceptance_location(answer.token));
    const std::vector<Signature> signatures = acceptance_signatures(seal_key.span(), acceptances);
    for (const Signature& sig : signatures)
        if (invite_acceptance_holds(answer.transcript, sig)) co_return InviteOutcome::Won;
    if (signatures.empty()) co_return InviteOutcome::Waiting;

    // Something that is not our acceptance: lost only if it is the
    // creator's signature over another answer waiting for the same invite.
    const std::vector<Bytes> requests = co_await peek_blobs(relay, invite_request_location(answer.token));
    for (const Bytes& blob : requests) {
        const auto plain = open_invite_blob(seal_key.span(), blob);
        if (!plain) continue;
        const auto request = invite_request_from_bytes(plain->get());
        if (!request) continue;
        const auto transcript = invite_transcript_for_request(answer.transcript, *request);
        if (!transcript || *transcript == answer.transcript) continue;
        for (const Signature& sig : signatures)
            if (invite_acceptance_holds(*transcript, sig)) co_return InviteOutcome::Lost;
    }
    co_return InviteOutcome::Waiting;
}

asio::awaitable<std::optional<std::string>> settle_invite_answer(const RelayEndpoint& relay, InviteToken token,
                                                                 InviteOutcome outcome) {
    if (outcome == InviteOutcome::Waiting) co_return std::nullopt;
    std::optional<PublicKey> creator;
    for (const InviteAnswer& a : load_invite_answers())
        if (a.token == token) creator = a.creator;
    if (!creator) co_return std::nullopt;

    // The contact's lock first: an offline send to the creator in flight
    // finishes before its channel goes.
    const ContactHold held = co_await hold_contact(*creator);
    const ProfileLock lock = co_await lock_profile();
    InviteAnswers answers = load_invite_answers();
    const auto it = find_invite_answer(answers, token);
    if (it == answers.end() || it->state != InviteAnswerState::Sent || it->creator != *creator) co_return std::nullopt;
    if (outcome == InviteOutcome::Won) {
        const ContactMap contacts = load_contacts();
        if (const auto name = contact_name_for_key(contacts, it->creator, it->name))
            co_await take_answer_root(lock, relay, *name, *it);
    }
    if (outcome != InviteOutcome::Lost) {
        answers.erase(it);
        save_invite_answers(lock, answers);
        co_return std::nullopt;
    }
    size_t marked = 0;
    it->name = give_up_lost_root(lock, *it, marked);
    it->state = InviteAnswerState::Lost;
    save_invite_answers(lock, answers);
    co_return lost_invite_text(it->name, marked);
}

asio::awaitable<std::vector<std::string>> check_invite_answers(RelayEndpoint relay) {
    std::vector<std::string> notices;
    std::vector<std::pair<InviteToken, uint64_t>> waiting;
    for (const InviteAnswer& a : load_invite_answers())
        if (a.state == InviteAnswerState::Sent) waiting.emplace_back(a.token, a.sent_at);
    if (waiting.empty()) co_return notices;

    const uint64_t now = unix_now();
    for (const auto& [token, sent_at] : waiting) {
        if (now > sent_at && now - sent_at > kInviteAnswerWatchSeconds) {
            co_await settle_invite_answer(relay, token, InviteOutcome::Expired);
            continue;
        }
        InviteAnswers current = load_invite_answers();
        const auto it = find_invite_answer(current, token);
        if (it == current.end()) continue;
        InviteOutcome outcome = InviteOutcome::Waiting;
        try {
            outcome = co_await read_invite_outcome(relay, *it);
        } catch (const std::exception&) {
            continue;  // asked again at the next poll
        }
        if (auto text = co_await settle_invite_answer(relay, token, outcome)) notices.push_back(std::move(*text));
    }
    co_return notices;
}

void require_invite_not_lost(const std::string& contact) {
    const ContactMap contacts = load_contacts();
    const auto it = contacts.find(contact);
    if (it == contacts.end()) return;
    for (const InviteAnswer& a : load_invite_answers()) {
        if (a.state != InviteAnswerState::Lost || a.creator != it->second.identity_key) continue;
        if (!it->second.has_root || ct_equal(it->second.pairwise_root.span(), a.root.span()))
            throw Error(lost_invite_text(contact));
    }
}

void forget_invite_answers(const ProfileLock& lock, const PublicKey& creator) {
    InviteAnswers answers = load_invite_answers();
    const size_t before = answers.size();
    std::erase_if(answers, [&](const InviteAnswer& a) { return a.creator == creator; });
    if (answers.size() != before) save_invite_answers(lock, answers);
}

}  // namespace velmora
