// Identity migration: a person who replaces their long-term identity tells
// each contact with a statement that both the old and the new key sign. A
// contact accepts it only when the old key is the one it has pinned and both
// signatures hold, and then re-pins to the new key. The notice that carries
// the record through the relay is placed and sealed with keys derived from
// the pairwise root and the key being replaced, so only the two contacts can
// find or open it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bytes.hpp"
#include "crypto.hpp"
#include "derive.hpp"
#include "identity.hpp"

namespace velmora {

inline constexpr std::string_view kMigrationLabel = "velmora/v1/identity-migration";
// Label, old key, new key: what both keys sign.
inline constexpr size_t kMigrationStatementSize = kMigrationLabel.size() + 2 * kPublicKeySize;  // 93
// Old key, new key, old key's signature, new key's signature.
inline constexpr size_t kMigrationRecordSize = 2 * kPublicKeySize + 2 * kSignatureSize;  // 192

// Labels of migration_hmac, keyed by the pairwise root over the old key.
inline constexpr std::string_view kMigrateLocLabel = "velmora/v1/migrate-loc";  // notice location
inline constexpr std::string_view kMigrateKeyLabel = "velmora/v1/migrate-key";  // notice key
inline constexpr size_t kMigrationLocationSize = 32;                            // a relay queue id

struct MigrationRecord {
    PublicKey old_key{};
    PublicKey new_key{};
    Signature old_signature{};  // by the old key over the statement
    Signature new_signature{};  // by the new key over the statement

    bool operator==(const MigrationRecord&) const = default;
};

// "velmora/v1/identity-migration" || old key || new key.
Bytes migration_statement(const PublicKey& old_key, const PublicKey& new_key);

// Signs the statement with the old identity, then with the new one.
// Deterministic: the same two identities always give the same record.
MigrationRecord sign_migration(const Identity& old_identity, const Identity& new_identity);

// The 192-byte form, fields in order, nothing between them.
Bytes migration_record_to_bytes(const MigrationRecord& record);
// Absent unless exactly 192 bytes.
[[nodiscard]] std::optional<MigrationRecord> migration_record_from_bytes(ByteView bytes);

// The contact's check against the key it has pinned for the sender. Absent,
// without a reason, unless the record's old key equals `pinned` (compared
// before any signature work), the old key's signature holds and then the new
// key's signature holds; a key of small order is refused either way. On
// success, the key to pin from now on (which may equal the old one).
[[nodiscard]] std::optional<PublicKey> verify_migration(const MigrationRecord& record, const PublicKey& pinned);

// HMAC-SHA256(key, label || identifier): used with kMigrateLocLabel and
// kMigrateKeyLabel, keyed by a pairwise root over the old identity key.
// The name the rotation's design gives hmac_label_id with empty data.
inline Hash32 migration_hmac(Key32 key, ByteView label, std::span<const uint8_t, 32> identifier) {
    return hmac_label_id(key, label, identifier, {});
}

// The two notice derivations for the contact that shares `pairwise_root`,
// over the key being replaced (the one that contact has pinned). Neither
// depends on the time.
std::array<uint8_t, kMigrationLocationSize> migration_notice_location(Key32 pairwise_root, const PublicKey& old_key);
Secret<32> migration_notice_key(Key32 pairwise_root, const PublicKey& old_key);

}  // namespace velmora
