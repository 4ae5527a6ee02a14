// The contact map a profile keeps: who is pinned under which name, with which
// identity key, whether the user verified them, and the pairwise root shared
// with them. Holds the trust-on-first-use pin operation, the byte layout of
// the map and its at-rest seal.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "crypto.hpp"

namespace velmora {

inline constexpr uint8_t kContactsVersion = 1;
inline constexpr size_t kContactKeySize = 32;
inline constexpr size_t kPairwiseRootSize = 32;
// The name length is a 16-bit field.
inline constexpr size_t kMaxContactNameSize = 0xFFFF;
inline constexpr std::string_view kContactsLabel = "velmora/contacts-at-rest/v1";

struct Contact {
    bool verified = false;
    bool has_root = false;
    // Meaningful only when has_root is set; all zero otherwise.
    Secret<kPairwiseRootSize> pairwise_root;
    std::array<uint8_t, kContactKeySize> identity_key{};

    bool operator==(const Contact&) const = default;
};

// Ordered by the names' UTF-8 bytes: std::string compares as unsigned char, so
// "Bob" < "bob" < "bobby" < "z" < "é".
using ContactMap = std::map<std::string, Contact>;

struct PinResult {
    enum class Kind : uint8_t { New = 0, Known = 1, Changed = 2 };
    Kind kind = Kind::New;
    // The key already pinned under the name; set only for Changed.
    std::array<uint8_t, kContactKeySize> stored_key{};
};

// Trust on first use. An absent name is inserted (not verified, no root): New.
// A name holding this very key: Known. A name holding another key: Changed,
// carrying the stored key, and the map is left exactly as it was.
// Absent for a name the store could not read back (longer than 65535 bytes or
// not valid UTF-8); the map is then unchanged.
[[nodiscard]] std::optional<PinResult> pin_contact(ContactMap& map, std::string_view name, Key32 identity_key);

// True when the name was present and is now removed.
bool remove_contact(ContactMap& map, std::string_view name);

// The plaintext layout: version byte, then per contact in map order the u16
// name length, name, identity key, verified byte, has_root byte and, only when
// has_root is 1, the 32-byte root. Holds the roots, hence SecretBytes.
// A name that could not be read back (too long, not UTF-8) is left out, so one
// bad entry can never make the whole store unreadable.
SecretBytes encode_contacts(const ContactMap& map);
// Absent for anything but a well-formed plaintext; never a partial map.
// A name occurring twice keeps its later record.
[[nodiscard]] std::optional<ContactMap> parse_contacts(ByteView plaintext);

Bytes seal_contacts(const ContactMap& map, Key32 device_key);
[[nodiscard]] std::optional<ContactMap> open_contacts(Key32 device_key, ByteView blob);

}  // namespace velmora
