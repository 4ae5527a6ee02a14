// The profile: its name, the naming of its files, its device key and its
// long-term identity, plus the whole-file reads and writes every store uses.
#pragma once

#include <optional>
#include <string>

#include "bytes.hpp"
#include "identity.hpp"

namespace velmora {

// VELMORA_PROFILE, or "default" when unset or not valid UTF-8.
std::string profile_name();
// "velmora-<profile>-<name>.bin" in the working directory.
std::string profile_file(std::string_view name);

// The profile's 32-byte at-rest key, loaded or created once per process,
// also when several threads ask at the same time. Throws when an existing
// key file cannot be read.
Key32 device_key();

// The profile's identity; a new one is made and stored when the identity file
// is missing or does not open under the device key. Throws when an existing
// identity file cannot be read at all (rather than replacing it).
Identity load_or_create_identity();

// First 8 bytes of a key as "0123 4567 89ab cdef".
std::string fingerprint_groups(std::span<const uint8_t, 32> key);

// Reads a whole file. Absent when the file does not exist; throws an os error
// for any other failure.
std::optional<Bytes> read_file(const std::string& path);
// Writes all of data to fd, continuing after partial writes. False (errno
// set) when a write fails or makes no progress.
bool write_all_fd(int fd, ByteView data);

// Replaces a file whole: writes a temporary file in the same directory and
// renames it over the target, so a crash never leaves a torn file. Returns
// false, with errno set, when any step fails (the old file is then untouched).
bool write_file_atomic(const std::string& path, ByteView data, bool sync = false);
// Creates a file that must not exist yet, as whole as write_file_atomic does.
// False, with errno set (EEXIST when the file exists), when it was not made;
// an existing file is never touched.
bool write_file_new(const std::string& path, ByteView data);

}  // namespace velmora
