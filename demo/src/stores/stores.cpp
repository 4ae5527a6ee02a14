#include "stores/stores.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "utf8.hpp"

namespace velmora {
namespace {

constexpr std::string_view kMediaMarkerStart = "\x02";
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

std::string contacts_path() { return profile_file("contacts"); }

constexpr std::string_view kContactsWhat = "contacts file";
constexpr std::string_view kHistoryWhat = "history file";

// The contacts file's map; empty only when the file is absent.
ContactMap read_contacts_file() {
    auto map = open_store_file(kContactsWhat, contacts_path(),
                               [](ByteView blob) { return open_contacts(device_key(), blob); });
    return map ? std::move(*map) : ContactMap{};
}

// The history file's entries; none only when the file is absent.
std::vector<HistoryEntry> read_history_file(const std::string& path) {
    auto entries =
        open_store_file(kHistoryWhat, path, [](ByteView blob) { return open_message_log(device_key(), blob); });
    return entries ? std::move(*entries) : std::vector<HistoryEntry>{};
}

// The shared append: the file is re-read under its lock so that concurrent
// appends (or a purge) in this process are never lost.
void append_entry(History& history, bool from_peer, std::string_view text) {
    // The log format cannot carry ill-formed UTF-8; keep memory and file equal.
    HistoryEntry entry{to_valid_utf8(as_bytes(text)), 0, from_peer};

    const HistoryLock held(history.path);
    // Starting an empty list over a file that does not read or open would
    // overwrite every stored message: that throws instead.
    std::vector<HistoryEntry> entries = read_history_file(history.path);
    entry.ts_ms = unix_now_ms();
    entries.push_back(std::move(entry));
    write_store_file(kHistoryWhat, history.path, seal_message_log(entries, device_key()));
    history.entries = std::move(entries);
}

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// ---- contacts ----

ContactMap load_contacts() { return read_contacts_file(); }

bool save_contacts(const ContactMap& map) { return write_file_atomic(contacts_path(), seal_contacts(map, device_key())); }

bool update_contacts(const std::function<bool(ContactMap&)>& change) {
    return update_contacts(lock_profile_blocking(), change);
}

bool update_contacts(const ProfileLock&, const std::function<bool(ContactMap&)>& change) {
    ContactMap map = read_contacts_file();
    if (!change(map)) return false;
    write_store_file(kContactsWhat, contacts_path(), seal_contacts(map, device_key()));
    return true;
}

std::optional<std::string> contact_name_for_key(const ContactMap& map, const PublicKey& key,
                                                std::string_view preferred) {
    const auto it = map.find(std::string(preferred));
    if (it != map.end() && it->second.identity_key == key) return it->first;
    for (const auto& [name, contact] : map)
        if (contact.identity_key == key) return name;
    return std::nullopt;
}

void remove_pair_files(const ProfileLock&, std::string_view own_fingerprint, const PublicKey& contact) {
    constexpr std::pair<std::string_view, std::string_view> kinds[] = {
        {"offline-", "offline channel file"},
        {"offline-spool-", "offline spool file"},
        {"offline-skipped-", "skipped-keys file"},
        {"offline-sent-", "sent journal"},
        {"offline-spare-", "spare prekeys file"}};
    const std::string pair = std::string(own_fingerprint) + "-" + to_hex(ByteView(contact).first(8));
    for (const auto& [kind, what] : kinds) {
        const std::string path = profile_file(std::string(kind) + pair);
        if (!remove_file_synced(path)) throw cannot_delete_error(what, path, errno);
    }
}

void remove_contact_pair_files(const ProfileLock& held, const PublicKey& contact) {
    // Without an identity yet there is no channel either, and pinning makes none.
    if (::access(profile_file("identity").c_str(), F_OK) != 0 && errno == ENOENT) return;
    const PublicKey own = load_or_create_identity().public_key();
    remove_pair_files(held, to_hex(ByteView(own).first(8)), contact);
}

void tofu_pin_contact(std::string_view name, Key32 identity_key, Key32 root) {
    tofu_pin_contact(lock_profile_blocking(), name, identity_key, root);
}

void tofu_pin_contact(const ProfileLock& held, std::string_view name, Key32 identity_key, Key32 root) {
    const std::string quoted = "\"" + std::string(name) + "\"";
    // The outcome is printed once it is on disk: a pin that failed to save
    // must not read as made.
    std::vector<std::string> lines;
    auto say = [&](std::string line) { lines.push_back(std::move(line)); };
    try {
        (void)update_contacts(held, [&](ContactMap& map) {
            lines.clear();
            auto result = pin_contact(map, name, identity_key);
            if (!result) throw Error(std::string(kContactNameRuleText));
            const std::string n(name);
            if (result->kind == PinResult::Kind::Changed) {
                say("⚠️  WARNING: identity for '" + n + "' has CHANGED since you pinned it!");
                say("     previously pinned: " + fingerprint_groups(result->stored_key));
                say("     now presenting:    " + fingerprint_groups(identity_key));
                say("     This is a key reset — or a man-in-the-middle. Verify out-of-band before trusting.");
                return false;
            }
            Contact& contact = map.at(n);
            bool stored_root = false;
            if (!contact.has_root) {
                // Whatever is left under this key ran on another root (a
                // removal stopped before its files went, a root given up):
                // it goes before the root is saved, so no chain runs on.
                const bool in_use = std::any_of(map.begin(), map.end(), [&](const auto& entry) {
                    return entry.first != n && entry.second.identity_key == contact.identity_key &&
                           entry.second.has_root;
                });
                if (!in_use) remove_contact_pair_files(held, contact.identity_key);
                // Only the first root is kept: relay locations derived from it
                // must not move under a contact's feet.
                contact.pairwise_root = Secret<kPairwiseRootSize>(root);
                contact.has_root = true;
                stored_root = true;
            }
            if (result->kind == PinResult::Kind::New) {
                say("📌 new contact '" + n + "' pinned (trust-on-first-use, NOT yet verified)");
                say("    compare the safety emoji out-of-band, then run: velmora-demo verify " + quoted);
                return true;
            }
            if (contact.verified) {
                say("✅ known contact '" + n + "' — identity matches your VERIFIED pin");
            } else {
                say("✓ known contact '" + n + "' — identity matches the pin (not yet verified)");
                say("    to verify: compare the safety emoji, then run: velmora-demo verify " + quoted);
            }
            return stored_root;
        });
    } catch (const std::exception&) {
        rethrow_with_context("could not pin '" + std::string(name) + "'");
    }
    for (const std::string& line : lines) out_line(line);
}

// ---- histories ----

std::string file_name_part(std::string_view text, bool keep_hyphen) {
    // Decoding first makes every ill-formed sequence one character too.
    const std::string valid = to_valid_utf8(as_bytes(text));
    std::string safe;
    for (unsigned char c : valid) {
        if (is_ascii_alnum(c) || (keep_hyphen && c == '-')) {
            safe.push_back(static_cast<char>(c));
        } else if ((c & 0xC0) != 0x80) {
            // A lead byte (or any other ASCII byte, '/' included) stands for
            // one character; continuation bytes add nothing.
            safe.push_back('_');
        }
    }
    return safe;
}

std::string history_path(std::string_view contact) { return profile_file("history-" + file_name_part(contact, false)); }

HistoryLockMap& history_lock_map() {
    static HistoryLockMap map;
    return map;
}

std::shared_ptr<std::mutex> history_lock_for(const std::string& path) {
    HistoryLockMap& map = history_lock_map();
    std::lock_guard guard(map.mutex);
    auto& slot = map.locks[path];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

namespace {

// Which byte of the profile's lock file guards a history: FNV-1a of its
// name, spread over a million bytes above byte 0. Two names that meet only
// wait for each other.
uint64_t history_lock_byte(const std::string& path) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : path) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return 1 + h % 1'000'000;
}

}  // namespace

HistoryLock::HistoryLock(const std::string& path)
    : mutex_(history_lock_for(path)), in_process_(*mutex_), across_processes_(lock_profile_byte(history_lock_byte(path))) {}

History load_history(const std::string& path) { return History{path, read_history_file(path)}; }

std::string defuse_media_marker(std::string_view text) {
    if (!text.starts_with(kMediaMarkerStart)) return std::string(text);
    std::string out(kReplacementChar);
    out.append(text.substr(kMediaMarkerStart.size()));
    return out;
}

void history_append(History& history, bool from_peer, std::string_view text) {
    if (from_peer) {
        append_entry(history, true, defuse_media_marker(text));
    } else {
        append_entry(history, false, text);
    }
}

void append_contact_history(std::string_view contact, bool from_me, std::string_view text) {
    // The append reads the file again under its lock, so there is nothing to
    // gain from loading it beforehand.
    History history{history_path(contact), {}};
    append_entry(history, !from_me, text);
}

void history_append_once(std::string_view contact, const std::vector<HistoryEntry>& entries) {
    if (entries.empty()) return;
    const std::string path = history_path(contact);
    const HistoryLock held(path);
    std::vector<HistoryEntry> stored = read_history_file(path);
    const size_t before = stored.size();
    for (const HistoryEntry& entry : entries) {
        HistoryEntry repaired{to_valid_utf8(as_bytes(entry.text)), entry.ts_ms, entry.from_peer};
        const bool present = std::any_of(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(before),
                                         [&](const HistoryEntry& e) { return e == repaired; });
        if (!present) stored.push_back(std::move(repaired));
    }
    if (stored.size() == before) return;
    write_store_file(kHistoryWhat, path, seal_message_log(stored, device_key()));
}

size_t mark_sent_never_delivered(std::string_view contact, uint64_t since_ms) {
    const std::string path = history_path(contact);
    const HistoryLock held(path);
    std::vector<HistoryEntry> entries = read_history_file(path);
    size_t marked = 0;
    for (HistoryEntry& e : entries) {
        if (e.from_peer || e.ts_ms < since_ms || e.text.starts_with(kNeverDeliveredMark)) continue;
        e.text.insert(0, kNeverDeliveredMark);
        ++marked;
    }
    if (marked > 0) write_store_file(kHistoryWhat, path, seal_message_log(entries, device_key()));
    return marked;
}

std::vector<HistoryViewEntry> load_history_view(std::string_view contact) {
    std::vector<HistoryViewEntry> view;
    History history = load_history(history_path(contact));
    view.reserve(history.entries.size());
    for (auto& e : history.entries) {
        const bool undelivered = !e.from_peer && e.text.starts_with(kNeverDeliveredMark);
        if (undelivered) e.text.erase(0, kNeverDeliveredMark.size());
        view.push_back({e.ts_ms, !e.from_peer, std::move(e.text), undelivered});
    }
    return view;
}

std::string history_time_text(uint64_t ts_ms) {
    const uint64_t s = ts_ms / 1000;
    const uint64_t t = s % 86400;
    const uint64_t hour = t / 3600, minute = (t % 3600) / 60, second = t % 60;
    // Civil date from a day count, with years starting in March so the leap
    // day falls at the end of the year.
    const uint64_t d = ts_ms / 86400000;
    const uint64_t z = d + 719468;
    const uint64_t era = z / 146097;
    const uint64_t doe = z - era * 146097;
    const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint64_t mp = (5 * doy + 2) / 153;
    const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02llu %02llu:%02llu:%02llu UTC", static_cast<unsigned long long>(year),
                  static_cast<unsigned long long>(month), static_cast<unsigned long long>(day),
                  static_cast<unsigned long long>(hour), static_cast<unsigned long long>(minute),
                  static_cast<unsigned long long>(second));
    return buf;
}

}  // namespace velmora
