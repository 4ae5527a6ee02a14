// The profile: its name, the naming of its files, its device key and its
// long-term identity, plus the whole-file reads and writes every store uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "bytes.hpp"
#include "error.hpp"
#include "identity.hpp"
#include "keystore.hpp"

namespace velmora {

// VELMORA_PROFILE, or "default" when unset or not valid UTF-8.
std::string profile_name();
// "velmora-<profile>-<name>.bin" in the working directory.
std::string profile_file(std::string_view name);

// The profile's 32-byte at-rest key, loaded or created once per process,
// also when several threads ask at the same time. Only an absent key file is
// created; one that cannot be read or does not hold 32 bytes throws, and so
// does a new key that cannot be stored.
Key32 device_key();
// The key kept at `path`, created only when the file is absent. An existing
// file is never replaced, since every store of the profile is sealed under
// the key it holds: one that does not hold exactly one key, or cannot be
// read, throws. A new key is written to a temporary file created with mode
// 0600 and linked into place, so a key another process created meanwhile
// wins and is returned; a failure to store the new key throws (a key that
// only this run knew would orphan every store sealed under it).
Secret<kDeviceKeySize> load_or_create_device_key(const std::string& path);

// The profile's identity; a new one is made and stored only when the identity
// file is absent. One that cannot be read or opened throws and is left alone,
// and so does a new identity that cannot be stored.
Identity load_or_create_identity();

// First 8 bytes of a key as "0123 4567 89ab cdef".
std::string fingerprint_groups(std::span<const uint8_t, 32> key);

// Reads a whole file. Absent when the file does not exist; throws an os error
// for any other failure.
[[nodiscard]] std::optional<Bytes> read_file(const std::string& path);
// Writes all of data to fd, continuing after partial writes. False (errno
// set) when a write fails or makes no progress.
[[nodiscard]] bool write_all_fd(int fd, ByteView data);
// The same at a file offset (pwrite), leaving the descriptor's own offset
// where it was.
[[nodiscard]] bool pwrite_all_fd(int fd, uint64_t offset, ByteView data);

// What a whole-file write did.
enum class FileWrite : uint8_t {
    Written,      // in place, and on disk when synced
    NotReplaced,  // nothing changed: the old file (or no file) stands
    Unsynced,     // in place, but the directory's sync after the rename
                  // failed: readers see the new file, and only a power loss
                  // could bring the old one back
};

// Replaces a file whole: writes a temporary file in the same directory and
// renames it over the target, so a crash never leaves a torn file. With
// `sync` (the default for every store) the data reaches the disk before the
// rename and the directory after it: a power loss must not bring back an
// older file (an older offline channel would hand its chain keys and nonces
// to the next message). errno is set unless Written. With `replace` false an
// existing target is kept (NotReplaced, errno EEXIST) and the file is linked
// rather than renamed into place.
[[nodiscard]] FileWrite replace_file(const std::string& path, ByteView data, bool sync = true, bool replace = true);
// The same, true only when Written.
[[nodiscard]] bool write_file_atomic(const std::string& path, ByteView data, bool sync = true, bool replace = true);
// Creates a file that must not exist yet, as whole and synced as
// write_file_atomic does. False, with errno set (EEXIST when the file
// exists), when it was not made; an existing file is never touched.
[[nodiscard]] bool write_file_new(const std::string& path, ByteView data);
// Removes a file and syncs its directory, so the removal survives a power
// loss. True when the file is gone (also when it was absent); false, errno
// set, when it stays or the directory's sync failed.
[[nodiscard]] bool remove_file_synced(const std::string& path);
// Syncs the directory that holds `path` (its entries: creations, renames,
// removals). False, errno set, on failure.
[[nodiscard]] bool sync_parent_directory(const std::string& path);

// Temporary files of write_file_atomic ("<file>.<pid>-<n>.tmp") that a
// killed writer of this profile left behind: removed when no process of
// that id runs any more. The first holder of the profile lock in a process
// calls it.
void remove_stale_temporary_files();

// ---- Profile stores ----
//
// A profile file that exists but cannot be opened is never treated as empty
// and never written over: what it holds may be the only copy of contacts,
// messages or keys. The command stops with an error that names the file and
// says what to do. Only an absent file starts afresh.

// What to do about such a file, for every store but an offline channel.
inline constexpr std::string_view kDamagedStoreAdvice =
    "damaged, or sealed under another device key; move it aside to start afresh";
// An offline channel started afresh would derive the same chain and envelope
// keys again and reuse them; only a new channel from a new invite is safe, and
// the contact keeps its first root until it is removed.
inline constexpr std::string_view kDamagedChannelAdvice =
    "damaged, or sealed under another device key; remove the contact and this file, then re-establish the "
    "contact with a new invite";

// "<what> <path> cannot be opened: <advice>", e.g. "contacts file
// velmora-default-contacts.bin cannot be opened: damaged, ...".
[[nodiscard]] Error damaged_store_error(std::string_view what, const std::string& path,
                                        std::string_view advice = kDamagedStoreAdvice);

// "cannot delete <what> <path>: <the system's text for err>" (ErrorKind::Os).
[[nodiscard]] Error cannot_delete_error(std::string_view what, const std::string& path, int err);

// The bytes of a profile file; absent only when the file does not exist.
// Throws "cannot read <what> <path>" with the system's error as its cause.
[[nodiscard]] std::optional<Bytes> read_store_file(std::string_view what, const std::string& path);

// Reads a profile file and opens it with `open` (a function of the file's
// bytes giving an optional value). Absent only when the file does not exist;
// throws damaged_store_error when `open` gives nothing, and the read error of
// read_store_file. The file's bytes are wiped afterwards.
template <class Open>
[[nodiscard]] auto open_store_file(std::string_view what, const std::string& path, Open&& open,
                                   std::string_view advice = kDamagedStoreAdvice)
    -> std::optional<typename std::invoke_result_t<Open, ByteView>::value_type> {
    std::optional<Bytes> bytes = read_store_file(what, path);
    if (!bytes) return std::nullopt;
    auto opened = open(ByteView(*bytes));
    wipe(*bytes);
    if (!opened) throw damaged_store_error(what, path, advice);
    return opened;
}

// Replaces a profile file whole (replace_file, synced). Throws "cannot
// write <what> <path>: <system error>" (ErrorKind::Os) when nothing was
// replaced; the old file is then untouched. When the file was replaced but
// its directory's sync failed it throws "<what> <path> was written, but
// cannot be synced: <system error>" with ErrorKind::Unsynced: what the new
// file holds stands, and a caller must not act as if it had not been
// written. A store whose failure text people and scripts already know
// passes it as `failure`: the error then says just that, and still carries
// the system's error number and the kind.
void write_store_file(std::string_view what, const std::string& path, ByteView data,
                      std::string_view failure = {});

}  // namespace velmora
