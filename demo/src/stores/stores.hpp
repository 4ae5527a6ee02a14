// The profile's contact store and per-contact message histories as the rest of
// the program uses them: loading and saving the contact map, trust-on-first-use
// pinning with the lines the user sees, naming and locking history files, and
// appending to a history safely from several threads.
//
// Every store is written whole through a temporary file and a rename, so a
// reader (which takes no lock) never sees a torn file. A store file that
// exists but cannot be read or opened is never taken for an empty store:
// loading it throws (damaged_store_error names the file), and nothing is
// written over it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/profile_lock.hpp"
#include "bytes.hpp"
#include "contacts.hpp"
#include "identity.hpp"
#include "message_log.hpp"

namespace velmora {

// ---- contacts ----

// The profile's contacts; the empty map when the file is absent. Throws when
// it exists but cannot be read or opened. For showing contacts only: a change
// must go through update_contacts.
ContactMap load_contacts();
// Seals the map under the device key and replaces the contacts file. False,
// errno set, when the write failed (the old file is then untouched).
[[nodiscard]] bool save_contacts(const ContactMap& map);

// Read-change-write of the contacts file under the profile lock, so two
// changes (from this process or another) never lose one another. `change`
// gets the current map (empty when the file is absent) and returns true when
// the map is to be saved. Throws, without calling `change`, when an existing
// file cannot be read or opened: saving over it would destroy contacts we
// never saw; and throws "cannot write contacts file ..." when the save fails.
// True when the changed map was saved, false when `change` asked for no save.
bool update_contacts(const ProfileLock& held, const std::function<bool(ContactMap&)>& change);
// The same; takes the profile lock (blocking: outside a runtime only).
bool update_contacts(const std::function<bool(ContactMap&)>& change);

// The name under which `key` is pinned: `preferred` when that name holds it,
// otherwise the first such name in name order; absent when no name does. One
// person is one contact: whoever pins a key that is pinned already uses this
// name rather than making a second one.
std::optional<std::string> contact_name_for_key(const ContactMap& map, const PublicKey& key,
                                                std::string_view preferred = {});

// The offline channel with a contact and the files beside it (spool,
// skipped keys, sent journal, spare prekeys) are named after both identity
// keys, "velmora-<profile>-<kind><own>-<contact's>.bin" with each key's
// first 8 bytes in hex, whatever root they ran on. Removes each of them for
// `contact` under the profile's current identity (removals synced; absent
// files are no failure). Throws "cannot delete ..." at the first that stays.
void remove_contact_pair_files(const ProfileLock& held, const PublicKey& contact);
// The same for the pair of `own_fingerprint` (the own key's first 8 bytes in
// hex) and `contact`, whatever the current identity.
void remove_pair_files(const ProfileLock& held, std::string_view own_fingerprint, const PublicKey& contact);

// Why a name cannot be a contact's: the store holds UTF-8 names of at most
// kMaxContactNameSize bytes.
inline constexpr std::string_view kContactNameRuleText = "a contact name must be UTF-8 of at most 65535 bytes";

// Pins a peer's identity key under `name` by trust on first use and prints
// the outcome (new, known, or the changed-identity warning) on standard
// output once it is saved. A new contact, or a known one without a root yet,
// gets `root` and the map is saved; a changed key is never saved. When the
// root is stored for a key that no other name holds with a root, the files
// left for that key (remove_contact_pair_files) go first: they belong to a
// chain that ended with a removal or a root given up, and loading them
// under the new root would run the old chain on. Throws
// "could not pin '<name>'", printing nothing, with the cause: a contacts file
// that cannot be read, opened or written, or a name the store cannot hold
// (longer than 65535 bytes or not UTF-8).
void tofu_pin_contact(const ProfileLock& held, std::string_view name, Key32 identity_key, Key32 root);
// The same; takes the profile lock (blocking: outside a runtime only).
void tofu_pin_contact(std::string_view name, Key32 identity_key, Key32 root);

// ---- file names ----

// A text made safe to stand in a file name: every character (code point) that
// is not an ASCII letter or digit, or "-" when keep_hyphen is set, becomes one
// '_', so the result can never hold a path separator or a "..".
std::string file_name_part(std::string_view text, bool keep_hyphen);

// ---- histories ----

// "velmora-<profile>-history-<name>.bin", where each character of the contact
// name that is not an ASCII letter or digit becomes one '_': the file name
// can never hold a path separator, whatever the name.
std::string history_path(std::string_view contact);

// One lock per history file for the whole process. Entries are created on
// first use and never removed, so a handle stays valid.
struct HistoryLockMap {
    std::mutex mutex;  // held only while looking a file up
    std::map<std::string, std::shared_ptr<std::mutex>> locks;
};
HistoryLockMap& history_lock_map();
std::shared_ptr<std::mutex> history_lock_for(const std::string& path);

// Holds one history file against every other writer, in this process (the
// file's lock from the map above) and in other processes of the profile (a
// byte of the profile's lock file chosen by the file name). Blocks the
// calling thread while another writer reads and writes the file; nobody
// holds it longer. A holder of the profile lock may take it.
class HistoryLock {
public:
    explicit HistoryLock(const std::string& path);

private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> in_process_;
    ProfileByteLock across_processes_;
};

// The history in a file; no entries when the file is absent. Throws when it
// exists but cannot be read or opened. Takes no lock.
History load_history(const std::string& path);

// Appends one entry, timed now, to the file and to `history`. Under the file's
// lock the file is read again, so entries other tasks appended since `history`
// was loaded are kept. A text from the peer goes through defuse_media_marker
// first. An absent file starts an empty list. Throws when an existing file
// cannot be read or opened, or when the write fails (the file and `history`
// are then left as they were).
void history_append(History& history, bool from_peer, std::string_view text);

// history_path, load_history and history_append for one entry. The text is
// stored as given in either direction: this is how the program records its
// own media markers, so a text that came from a peer must have been passed
// through defuse_media_marker by the caller.
void append_contact_history(std::string_view contact, bool from_me, std::string_view text);

// Appends entries that carry their own times (messages a poll opened and
// timed when it first kept them), in order, to the contact's history,
// leaving out every entry the file already holds with the same time,
// direction and text: a rerun after a crash between this write and the
// caller's next one records nothing twice. Throws as history_append does.
void history_append_once(std::string_view contact, const std::vector<HistoryEntry>& entries);

// A history text beginning with U+0002 is read as a media marker naming a
// local media file. A peer's text must never read that way: its leading
// U+0002 becomes U+FFFD. Any other text comes back unchanged.
std::string defuse_media_marker(std::string_view text);

// A message this side sent that can never be delivered (sealed on a root
// the contact never had) is stored with this before its text: a U+0002 as
// media markers begin, and an empty media id, which no media marker has.
// Only this side's own entries carry it; a peer's text never begins with
// U+0002 (defuse_media_marker).
inline constexpr std::string_view kNeverDeliveredMark = "\x02\x02";
// Marks every entry this side sent to `contact` at or after `since_ms` as
// never delivered, under the file's lock; entries marked already stay as
// they are. How many it marked.
size_t mark_sent_never_delivered(std::string_view contact, uint64_t since_ms);

// What the browser interface shows of a history entry.
struct HistoryViewEntry {
    uint64_t ts = 0;  // milliseconds since the Unix epoch
    bool from_me = false;
    std::string text;  // without kNeverDeliveredMark
    bool undelivered = false;  // sent, and never delivered

    bool operator==(const HistoryViewEntry&) const = default;
};
// The contact's history in file order; throws as load_history does. Takes no
// lock.
std::vector<HistoryViewEntry> load_history_view(std::string_view contact);

// "YYYY-MM-DD hh:mm:ss UTC" for a time in milliseconds since the Unix epoch
// (proleptic Gregorian calendar; a year above 9999 keeps all its digits).
std::string history_time_text(uint64_t ts_ms);

}  // namespace velmora
