// The profile's device key file: 32 raw bytes, mode 0600.
#pragma once

#include <string>

#include "bytes.hpp"

namespace velmora {

inline constexpr size_t kDeviceKeySize = 32;

// Returns the 32-byte key kept at `path`, creating it when the file is absent
// or holds anything but exactly 32 bytes. Throws std::system_error when an
// existing file cannot be read (permission, I/O error): such a file is left
// alone, since replacing it would make every store of the profile unreadable.
// A new key is written through a temporary file created with mode 0600 and
// renamed into place; a failure to write it is ignored.
Secret<kDeviceKeySize> load_or_create_master_key(const std::string& path);

}  // namespace velmora
