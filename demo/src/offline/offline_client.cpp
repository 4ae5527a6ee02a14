#include "offline/offline_client.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "base/commands.hpp"
#include "base/error.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "contacts.hpp"
#include "utf8.hpp"
#include "media.hpp"
#include "offline/contact_lock.hpp"
#include "offline/invite_answers.hpp"
#include "offline/offline_store.hpp"
#include "prekey.hpp"
#include "relay/relay_client.hpp"
#include "stores/media_store.hpp"
#include "stores/stores.hpp"

namespace velmora {

namespace {

struct ContactEntry {
    std::string name;
    PublicKey key{};
    Secret<32> root;
};

// What a send found at the contact's prekey location.
struct PrekeyPick {
    std::optional<PrekeyBundle> bundle;
    Bytes chosen;              // the sealed blob of `bundle`, as pulled
    std::vector<Bytes> spare;  // the other usable bundles of the same pull
    QueueId location{};        // where they were pulled
};

asio::awaitable<bool> try_deposit(const RelayEndpoint& relay, const QueueId& location, Bytes blob) {
    try {
        co_await deposit_blob(relay.address, relay.key, location, std::move(blob), relay.pow_bits);
    } catch (const std::exception&) {
        co_return false;
    }
    co_return true;
}

// The current hour, then the previous one: bundles published in the last
// hour are still found just after the hour turns.
asio::awaitable<PrekeyPick> pick_prekey(const RelayEndpoint& relay, Key32 root, const PublicKey& contact,
                                        uint64_t hour) {
    PrekeyPick pick;
    const Secret<32> seal_key = prekey_seal_key(root, contact);
    for (const uint64_t h : {hour, hour - 1}) {
        pick.location = prekey_location(root, contact, h);
        std::vector<Bytes> blobs;
        try {
            blobs = co_await pull_blobs(relay.address, relay.key, pick.location, relay.pow_bits);
        } catch (const std::exception&) {
            continue;  // an unreachable relay is no prekey
        }
        const uint64_t now = unix_now();
        for (Bytes& blob : blobs) {
            auto bundle = open_prekey_bundle(seal_key, blob);
            if (!bundle || !prekey_bundle_usable(*bundle, contact, now)) continue;
            if (!pick.bundle) {
                pick.bundle = std::move(bundle);
                pick.chosen = std::move(blob);
            } else {
                pick.spare.push_back(std::move(blob));
            }
        }
        if (pick.bundle) break;
    }
    co_return pick;
}

size_t waiting_envelopes(const OfflineChannelState& state) {
    return static_cast<size_t>(std::count_if(state.outbox.begin(), state.outbox.end(),
                                             [](const OutboxEntry& e) { return !e.delivered; }));
}

Error too_long_error(size_t body_size, size_t id_size, bool with_prekey) {
    const uint64_t limit = with_prekey ? kMaxPrekeyMessagePlaintext : kMaxPlainMessagePlaintext;
    const uint64_t overhead = id_size + 2;
    const uint64_t room = limit > overhead ? limit - overhead : 0;
    return Error("message too long to send offline: " + std::to_string(body_size) + " bytes, at most " +
                     std::to_string(room) + " fit in one envelope",
                 ErrorKind::InvalidInput);
}

ContactEntry find_contact(const std::string& name) {
    ContactMap contacts = load_contacts();
    auto it = contacts.find(name);
    if (it == contacts.end()) throw Error("unknown contact '" + name + "'");
    if (!it->second.has_root) throw Error("no pairwise root for '" + name + "' yet — connect once first");
    // A key pinned under two names (made before sessions reused the name that
    // held it) has one channel file: it runs under one root, the first such
    // name's, as the poll's.
    for (const auto& [other, c] : contacts)
        if (c.identity_key == it->second.identity_key && c.has_root)
            return ContactEntry{name, it->second.identity_key, c.pairwise_root};
    return ContactEntry{name, it->second.identity_key, it->second.pairwise_root};
}

// Fetches the chunks a media descriptor points to (left on the relay),
// decrypts and stores them; the text to record for the message.
asio::awaitable<std::string> receive_media(const std::string& relay_address, const std::string& id, ByteView body) {
    const std::string failed(kMediaNotFetchedText);
    const auto descriptor = media_descriptor_from_bytes(body);
    if (!descriptor || descriptor->chunk_count < 1 || descriptor->chunk_count > kMaxMediaChunks) co_return failed;
    const RelayEndpoint relay = relay_endpoint_from_env(relay_address);
    std::vector<Bytes> chunks;
    chunks.reserve(descriptor->chunk_count);
    for (uint32_t i = 0; i < descriptor->chunk_count; ++i) {
        std::vector<Bytes> found;
        bool reached = true;
        try {
            found = co_await peek_blobs(relay.address, relay.key, media_chunk_locator(descriptor->media_id, i),
                                        relay.pow_bits);
        } catch (const std::exception&) {
            reached = false;
        }
        if (!reached || found.empty()) co_return failed;
        chunks.push_back(std::move(found.front()));
    }
    auto data = media_decrypt(*descriptor, chunks);
    if (!data) co_return failed;
    const SecretBytes plain(std::move(*data));
    const auto local_id = store_media(id, descriptor->name, plain.get());
    if (!local_id) co_return failed;
    co_return media_marker(*local_id, descriptor->name);
}

// The text a received message is recorded as.
asio::awaitable<std::string> recorded_text(const std::string& relay_address, const OfflineMessageParts& message) {
    if (message.kind == kOfflineKindMedia) co_return co_await receive_media(relay_address, message.id, message.body);
    // A peer's text must never read as one of our media markers.
    co_return defuse_media_marker(to_valid_utf8(message.body));
}

// One contact's part of a poll, under its lock.
asio::awaitable<void> poll_contact(const RelayEndpoint& relay, const Identity& identity, const std::string& own_fp,
                                   const ContactEntry& contact, uint64_t hour, uint64_t start, bool& all_pulls_ok,
                                   std::vector<PolledMessage>& out) {
    const PublicKey& own = identity.public_key();
    auto lock = contact_lock(contact.key);
    auto held = co_await lock->acquire();

    purge_expired(contact.name);
    OfflineChannelState state = load_offline_channel(contact.root, own, contact.key, own_fp);

    co_await deliver_outbox(state, relay, offline_mailbox_location(contact.root, own, hour));

    if (state.prekeys.size() <= kPrekeyLowWater) {
        const std::vector<PrekeyBundle> bundles =
            prekeys_replenish(state.prekeys, identity, kPrekeyBatch, unix_now() + kPrekeyLifetime);
        // Saved before they are published: a bundle out there whose secret
        // is lost could never be opened.
        save_offline_channel(state, own_fp, contact.key);
        const Secret<32> seal_key = prekey_seal_key(contact.root, own);
        const QueueId location = prekey_location(contact.root, own, hour);
        for (const PrekeyBundle& bundle : bundles)
            co_await try_deposit(relay, location, seal_prekey_bundle(seal_key, bundle));
    }

    std::vector<Bytes> blobs;
    for (uint64_t h = start; h <= hour; ++h) {
        try {
            std::vector<Bytes> got = co_await pull_blobs(relay.address, relay.key,
                                                         offline_mailbox_location(contact.root, contact.key, h),
                                                         relay.pow_bits);
            for (Bytes& b : got) blobs.push_back(std::move(b));
        } catch (const std::exception&) {
            all_pulls_ok = false;
        }
    }

    std::vector<SecretBytes> plaintexts;
    for (const Bytes& blob : blobs) {
        auto opened = offline_decrypt(state, blob);
        if (opened) plaintexts.emplace_back(std::move(opened.plaintext()));
    }
    for (const SecretBytes& plaintext : plaintexts) {
        const OfflineMessageParts message = split_offline_message(plaintext.get());
        std::string text = co_await recorded_text(relay.address, message);
        append_contact_history(contact.name, false, text);
        out.push_back(PolledMessage{contact.name, message.id, std::move(text)});
    }

    save_offline_channel(state, own_fp, contact.key);
}

}  // namespace

asio::awaitable<uint64_t> deliver_outbox(OfflineChannelState& state, const RelayEndpoint& relay,
                                         const QueueId& location) {
    std::vector<std::pair<uint64_t, Bytes>> waiting;
    for (const OutboxEntry& e : state.outbox)
        if (!e.delivered) waiting.emplace_back(e.seq, e.envelope);
    uint64_t delivered = 0;
    for (auto& [seq, envelope] : waiting) {
        if (!co_await try_deposit(relay, location, std::move(envelope))) continue;
        for (OutboxEntry& e : state.outbox)
            if (e.seq == seq) e.delivered = true;
        std::erase_if(state.outbox, [](const OutboxEntry& e) { return e.delivered; });
        ++delivered;
    }
    co_return delivered;
}

void require_offline_contact(const std::string& contact) {
    require_invite_not_lost(contact);
    (void)find_contact(contact);
}

asio::awaitable<OfflineSendResult> send_offline_message(std::string relay_address, std::string contact_name,
                                                        uint8_t kind, Bytes body, bool force) {
    const SecretBytes kept(std::move(body));  // wiped on every way out
    // An invite of theirs that someone else's answer won: nothing shares the root.
    require_invite_not_lost(contact_name);
    const Identity identity = load_or_create_identity();
    const PublicKey& own = identity.public_key();
    const std::string own_fp = compact_fingerprint(own);
    const ContactEntry contact = find_contact(contact_name);

    auto lock = contact_lock(contact.key);
    auto held = co_await lock->acquire();

    const RelayEndpoint relay = relay_endpoint_from_env(relay_address);
    const uint64_t hour = hour_epoch(unix_now());
    OfflineChannelState state = load_offline_channel(contact.root, own, contact.key, own_fp);
    PrekeyPick pick = co_await pick_prekey(relay, contact.root, contact.key, hour);

    OfflineSendResult result;
    std::exception_ptr failure;
    try {
        if (!pick.bundle && !force)
            throw Error(std::string(kNoPrekeyPrefix) + ": '" + contact_name +
                        "' must come online to publish prekeys (or send with reduced security)");
        result.id = next_offline_message_id();
        const SecretBytes plaintext(offline_message_plaintext(result.id, kind, kept.get()));
        if (waiting_envelopes(state) >= kMaxWaitingEnvelopes) throw Error("outbox full for '" + contact_name + "'");
        const uint64_t seq = state.send_chain.next;
        auto envelope = offline_encrypt(state, plaintext.get(), pick.bundle);
        if (!envelope) throw too_long_error(kept.get().size(), result.id.size(), pick.bundle.has_value());
        state.outbox.push_back(OutboxEntry{std::move(*envelope), seq, false});
        save_offline_channel(state, own_fp, contact.key);
    } catch (...) {
        failure = std::current_exception();
    }
    // A bundle taken from the relay but not used goes back, so that one send
    // does not leave the contact without prekeys until their next poll. The
    // chosen one goes back too when its message never left this process.
    if (failure && pick.bundle) pick.spare.push_back(std::move(pick.chosen));
    for (Bytes& blob : pick.spare) co_await try_deposit(relay, pick.location, std::move(blob));
    if (failure) std::rethrow_exception(failure);

    result.delivered = co_await deliver_outbox(state, relay, offline_mailbox_location(contact.root, own, hour));
    save_offline_channel(state, own_fp, contact.key);
    co_return result;
}

asio::awaitable<OfflineSendResult> offline_send_and_record(std::string relay, std::string contact, std::string text,
                                                           bool force) {
    const ByteView bytes = as_bytes(text);
    OfflineSendResult result =
        co_await send_offline_message(relay, contact, kOfflineKindText, Bytes(bytes.begin(), bytes.end()), force);
    append_contact_history(contact, true, text);
    co_return result;
}

asio::awaitable<void> offline_send_body(std::string relay, std::string contact, std::string text, bool force) {
    OfflineSendResult result;
    bool no_prekey = false;
    try {
        result = co_await offline_send_and_record(relay, contact, text, force);
    } catch (const Error& e) {
        if (!std::string_view(e.what()).starts_with(kNoPrekeyPrefix)) throw;
        no_prekey = true;
    }
    if (no_prekey)
        throw Error("no one-time prekey available for '" + contact +
                    "' — post-compromise security cannot be guaranteed. Ask them to come online, or re-run with "
                    "--force-no-pcs.");
    out_line("✓ " + std::to_string(result.delivered) + " message(s) deposited for '" + contact +
             "' (delivered when they next poll).");
}

asio::awaitable<std::vector<PolledMessage>> offline_poll(std::string relay_address) {
    const Identity identity = load_or_create_identity();
    const std::string own_fp = compact_fingerprint(identity.public_key());
    std::vector<ContactEntry> contacts;
    {
        const ContactMap map = load_contacts();
        // One person, one channel: a key pinned under two names is polled
        // once, under the first.
        std::set<PublicKey> seen;
        for (const auto& [name, c] : map)
            if (c.has_root && seen.insert(c.identity_key).second)
                contacts.push_back(ContactEntry{name, c.identity_key, c.pairwise_root});
    }
    const RelayEndpoint relay = relay_endpoint_from_env(relay_address);
    const uint64_t hour = hour_epoch(unix_now());
    const uint64_t start = poll_start_hour(read_poll_epoch(), hour);

    bool all_pulls_ok = true;
    std::vector<PolledMessage> messages;
    for (const ContactEntry& contact : contacts)
        co_await poll_contact(relay, identity, own_fp, contact, hour, start, all_pulls_ok, messages);
    // Only a poll that pulled every hour moves on; otherwise the next one
    // searches the same hours again.
    if (all_pulls_ok) write_poll_epoch(hour);
    co_return messages;
}

asio::awaitable<void> offline_poll_body(std::string relay) {
    const std::vector<PolledMessage> messages = co_await offline_poll(relay);
    // Invites answered here that their creators completed for someone else.
    const std::vector<std::string> lost = co_await check_invite_answers(relay);
    for (const PolledMessage& m : messages) {
        const bool media = !m.text.empty() && m.text.front() == kMediaMarkerMark;
        out_line("[" + m.contact + "] " + (media ? std::string("📷 [photo]") : m.text));
    }
    if (messages.empty())
        out_line("no new messages.");
    else
        out_line("✓ " + std::to_string(messages.size()) + " new message(s).");
    for (const std::string& text : lost) out_line(text);
}

void cmd_offline_send(const std::string& relay, const std::string& contact, const std::string& message,
                      bool force_no_pcs) {
    run_command_runtime([&]() { return offline_send_body(relay, contact, message, force_no_pcs); });
}

void cmd_offline_poll(const std::string& relay) {
    run_command_runtime([&]() { return offline_poll_body(relay); });
}

}  // namespace velmora
