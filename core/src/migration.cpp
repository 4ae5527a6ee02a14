/*
 * Builds the fixed statement that both identity keys sign, produces and serializes the signed
 * migration record in its exact 192-byte form, and checks a received record against the key the
 * contact has pinned. The relay notice's queue id and sealing key are both HMACs keyed by the
 * pairwise root over the old key, told apart only by their labels.
 */
#include "migration.hpp"

#include "derive.hpp"

namespace velmora {

Bytes migration_statement(const PublicKey& old_key, const PublicKey& new_key) {
    ByteWriter w(kMigrationStatementSize);
    w.bytes(kMigrationLabel).bytes(old_key).bytes(new_key);
    return w.take();
}

MigrationRecord sign_migration(const Identity& old_identity, const Identity& new_identity) {
    MigrationRecord record;
    record.old_key = old_identity.public_key();
    record.new_key = new_identity.public_key();
    // Both signatures cover the same bytes, built from the record's own keys, so verify_migration
    // can rebuild them exactly from the record alone.
    const Bytes statement = migration_statement(record.old_key, record.new_key);
    record.old_signature = old_identity.sign(statement);
    record.new_signature = new_identity.sign(statement);
    return record;
}

Bytes migration_record_to_bytes(const MigrationRecord& record) {
    ByteWriter w(kMigrationRecordSize);
    w.bytes(record.old_key).bytes(record.new_key).bytes(record.old_signature).bytes(record.new_signature);
    return w.take();
}

std::optional<MigrationRecord> migration_record_from_bytes(ByteView bytes) {
    ByteReader r(bytes);
    auto old_key = r.array<kPublicKeySize>();
    auto new_key = r.array<kPublicKeySize>();
    auto old_sig = r.array<kSignatureSize>();
    auto new_sig = r.array<kSignatureSize>();
    // A short input leaves a later field empty, and expect_end rejects trailing bytes, so only
    // exactly 192 bytes parse.
    if (!old_key || !new_key || !old_sig || !new_sig || !r.expect_end()) return std::nullopt;
    return MigrationRecord{*old_key, *new_key, *old_sig, *new_sig};
}

std::optional<PublicKey> verify_migration(const MigrationRecord& record, const PublicKey& pinned) {
    if (record.old_key != pinned) return std::nullopt;
    const Bytes statement = migration_statement(record.old_key, record.new_key);
    // A signature under a key of small order can be made without any secret:
    // it would prove nothing, and the contact would pin a key nobody owns.
    if (!verify_identity_signature(record.old_key, statement, record.old_signature)) return std::nullopt;
    if (!verify_identity_signature(record.new_key, statement, record.new_signature)) return std::nullopt;
    return record.new_key;
}

std::array<uint8_t, kMigrationLocationSize> migration_notice_location(Key32 pairwise_root, const PublicKey& old_key) {
    // Gives the same value as migration_hmac(pairwise_root, kMigrateLocLabel, old_key).
    return hmac_label_id(pairwise_root, as_bytes(kMigrateLocLabel), old_key, {});
}

Secret<32> migration_notice_key(Key32 pairwise_root, const PublicKey& old_key) {
    // The label differs from the location's, so the two derived values differ even though they
    // share the root and the old key.
    return hmac_multi(pairwise_root, {as_bytes(kMigrateKeyLabel), old_key});
}

}  // namespace velmora
