#include "contacts.hpp"

#include <algorithm>

#include "utf8.hpp"

namespace velmora {

namespace {

constexpr uint8_t kFlagSet = 1;
constexpr uint8_t kFlagClear = 0;
// Identity key, verified byte, has_root byte: what every record holds after its name.
constexpr size_t kRecordFixedSize = kContactKeySize + 2;

bool encodable_name(std::string_view name) noexcept {
    return name.size() <= kMaxContactNameSize && is_valid_utf8(name);
}

}  // namespace

std::optional<PinResult> pin_contact(ContactMap& map, std::string_view name, Key32 identity_key) {
    if (!encodable_name(name)) return std::nullopt;
    auto it = map.find(std::string(name));
    if (it == map.end()) {
        Contact c;
        std::copy(identity_key.begin(), identity_key.end(), c.identity_key.begin());
        map.emplace(std::string(name), std::move(c));
        return PinResult{PinResult::Kind::New, {}};
    }
    if (std::equal(identity_key.begin(), identity_key.end(), it->second.identity_key.begin()))
        return PinResult{PinResult::Kind::Known, {}};
    return PinResult{PinResult::Kind::Changed, it->second.identity_key};
}

bool remove_contact(ContactMap& map, std::string_view name) {
    auto it = map.find(std::string(name));
    if (it == map.end()) return false;
    map.erase(it);
    return true;
}

SecretBytes encode_contacts(const ContactMap& map) {
    // Reserve the whole size up front so no reallocation leaves copies of the
    // roots behind in freed memory.
    size_t total = 1;
    for (const auto& [name, c] : map)
        if (encodable_name(name)) total += 2 + name.size() + kRecordFixedSize + (c.has_root ? kPairwiseRootSize : 0);
    ByteWriter w(total);
    w.u8(kContactsVersion);
    for (const auto& [name, c] : map) {
        if (!encodable_name(name)) continue;
        w.u16_prefixed(as_bytes(name));
        w.bytes(c.identity_key);
        w.u8(c.verified ? kFlagSet : kFlagClear);
        if (c.has_root) {
            w.u8(kFlagSet);
            w.bytes(c.pairwise_root.span());
        } else {
            w.u8(kFlagClear);
        }
    }
    return SecretBytes(w.take());
}

std::optional<ContactMap> parse_contacts(ByteView plaintext) {
    ByteReader r(plaintext);
    auto version = r.u8();
    if (!version || *version != kContactsVersion) return std::nullopt;
    ContactMap map;
    while (r.remaining() > 0) {
        auto name = r.u16_prefixed();
        auto key = r.array<kContactKeySize>();
        auto verified = r.u8();
        auto has_root = r.u8();
        if (!name || !key || !verified || !has_root) return std::nullopt;
        if (!is_valid_utf8(*name)) return std::nullopt;
        if (*verified > kFlagSet || *has_root > kFlagSet) return std::nullopt;
        Contact c;
        c.verified = *verified == kFlagSet;
        c.has_root = *has_root == kFlagSet;
        c.identity_key = *key;
        if (c.has_root) {
            auto root = r.take(kPairwiseRootSize);
            if (!root) return std::nullopt;
            std::copy(root->begin(), root->end(), c.pairwise_root.data());
        }
        // A repeated name keeps its later record.
        map.insert_or_assign(std::string(reinterpret_cast<const char*>(name->data()), name->size()),
                             std::move(c));
    }
    if (!r.expect_end()) return std::nullopt;
    return map;
}

Bytes seal_contacts(const ContactMap& map, Key32 device_key) {
    SecretBytes plaintext = encode_contacts(map);
    return seal_at_rest(device_key, as_bytes(kContactsLabel), plaintext.get());
}

std::optional<ContactMap> open_contacts(Key32 device_key, ByteView blob) {
    auto opened = open_at_rest(device_key, as_bytes(kContactsLabel), blob);
    if (!opened) return std::nullopt;
    SecretBytes plaintext(std::move(*opened));
    return parse_contacts(plaintext.get());
}

}  // namespace velmora
