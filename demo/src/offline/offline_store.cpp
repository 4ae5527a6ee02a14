#include "offline/offline_store.hpp"

#include <atomic>

#include "base/error.hpp"
#include "base/profile.hpp"
#include "contacts.hpp"
#include "utf8.hpp"
#include "derive.hpp"
#include "relay/relay_client.hpp"

namespace velmora {

namespace {

std::array<uint8_t, 8> hour_bytes(uint64_t hour) {
    std::array<uint8_t, 8> out;
    store_be64(out.data(), hour);
    return out;
}

}  // namespace

std::string compact_fingerprint(const PublicKey& key) { return to_hex(ByteView(key).first(8)); }

// ---- channel file ----

std::string offline_channel_path(std::string_view own_fingerprint, const PublicKey& contact_key) {
    std::string name = "offline-";
    name += own_fingerprint;
    name += '-';
    name += compact_fingerprint(contact_key);
    return profile_file(name);
}

OfflineChannelState load_offline_channel(Key32 pairwise_root, const PublicKey& own_key, const PublicKey& contact_key,
                                         std::string_view own_fingerprint) {
    auto state = load_stored_offline_channel(pairwise_root, own_key, contact_key, own_fingerprint);
    if (!state) return fresh_offline_channel(pairwise_root, own_key, contact_key);
    return std::move(*state);
}

std::optional<OfflineChannelState> load_stored_offline_channel(Key32 pairwise_root, const PublicKey& own_key,
                                                               const PublicKey& contact_key,
                                                               std::string_view own_fingerprint) {
    const std::string path = offline_channel_path(own_fingerprint, contact_key);
    // A channel file that exists but does not open is never replaced by a
    // fresh channel: that would derive the same keys again and reuse them.
    const std::optional<Bytes> blob = read_store_file("offline channel file", path);
    if (!blob) return std::nullopt;

    auto opened = open_at_rest(device_key(), as_bytes(kOfflineChannelAtRestLabel), *blob);
    if (!opened) throw damaged_store_error("offline channel file", path, kDamagedChannelAdvice);
    SecretBytes content(std::move(*opened));
    auto state = offline_channel_from_bytes(pairwise_root, own_key, contact_key, unix_now(), content.get());
    if (!state) throw damaged_store_error("offline channel file", path, kDamagedChannelAdvice);
    return state;
}

void save_offline_channel(const ProfileLock&, const OfflineChannelState& state, std::string_view own_fingerprint,
                          const PublicKey& contact_key) {
    const std::string path = offline_channel_path(own_fingerprint, contact_key);
    auto content = offline_channel_to_bytes(state);
    // The send and poll keep within the file's limits; this guards the rule
    // that a file we write must load again.
    if (!content) throw Error("offline channel for " + path + " is over the file's limits; not saved");
    const Bytes sealed = seal_at_rest(device_key(), as_bytes(kOfflineChannelAtRestLabel), content->get());
    // Synced: a state lost in a crash after the envelope left would hand
    // its chain key and nonce to the next message.
    if (!write_file_atomic(path, sealed, true)) {
        const int err = errno;
        throw Error("cannot write offline channel file " + path + ": " + os_error(err).what(), ErrorKind::Os, err);
    }
}

// ---- poll-epoch file ----

std::string poll_epoch_path() { return profile_file("offline-pollepoch"); }

std::optional<uint64_t> read_poll_epoch() {
    const std::string path = poll_epoch_path();
    const std::optional<Bytes> content = read_store_file("poll-epoch file", path);
    if (!content) return std::nullopt;
    if (content->size() != kPollEpochSize)
        throw Error("poll-epoch file " + path + " is damaged (" + std::to_string(content->size()) +
                        " bytes, not 8); remove it to poll from the current hour on",
                    ErrorKind::InvalidData);
    return load_be64(content->data());
}

void write_poll_epoch(const ProfileLock&, uint64_t hour) {
    const auto bytes = hour_bytes(hour);
    (void)write_file_atomic(poll_epoch_path(), bytes);
}

uint64_t poll_start_hour(std::optional<uint64_t> stored, uint64_t current) {
    if (!stored) return current;
    const uint64_t earliest = current > kPollLookbackHours ? current - kPollLookbackHours : 0;
    return std::max(*stored, earliest);
}

// ---- relay locations and keys ----

QueueId prekey_location(Key32 pairwise_root, const PublicKey& owner_key, uint64_t hour) {
    return hmac_label_id(pairwise_root, as_bytes(kPrekeyLocationLabel), owner_key, hour_bytes(hour));
}

Secret<32> prekey_seal_key(Key32 pairwise_root, const PublicKey& owner_key) {
    Hash32 mac = hmac_label_id(pairwise_root, as_bytes(kPrekeySealLabel), owner_key, {});
    Secret<32> key(mac);
    wipe(mac);
    return key;
}

QueueId offline_mailbox_location(Key32 pairwise_root, const PublicKey& sender_key, uint64_t hour) {
    return hmac_label_id(pairwise_root, as_bytes(kOfflineMailboxLabel), sender_key, hour_bytes(hour));
}

// ---- message plaintext ----

std::string next_offline_message_id() {
    static std::atomic<uint64_t> counter{0};
    const uint64_t n = counter.fetch_add(1);
    return std::to_string(unix_now()) + "-" + std::to_string(n);
}

Bytes offline_message_plaintext(std::string_view id, uint8_t kind, ByteView body) {
    ByteWriter w(id.size() + 2 + body.size());
    w.bytes(id).u8(kOfflineIdEnd).u8(kind).bytes(body);
    return w.take();
}

OfflineMessageParts split_offline_message(ByteView plaintext) {
    OfflineMessageParts parts;
    const auto end = std::find(plaintext.begin(), plaintext.end(), kOfflineIdEnd);
    if (end == plaintext.end() || end + 1 == plaintext.end()) {
        parts.body = plaintext;
        return parts;
    }
    const size_t at = static_cast<size_t>(end - plaintext.begin());
    parts.id = to_valid_utf8(plaintext.first(at));
    parts.kind = plaintext[at + 1];
    parts.body = plaintext.subspan(at + 2);
    return parts;
}

}  // namespace velmora
