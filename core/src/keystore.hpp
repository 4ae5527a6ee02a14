// The profile's device key file: 32 raw bytes, mode 0600.
#pragma once

#include <stdexcept>
#include <string>

#include "bytes.hpp"

namespace velmora {

inline constexpr size_t kDeviceKeySize = 32;

// The key file exists but does not hold exactly 32 bytes.
class DeviceKeyFileDamaged : public std::runtime_error {
public:
    explicit DeviceKeyFileDamaged(const std::string& path)
        : std::runtime_error("device key file " + path + " does not hold exactly 32 bytes") {}
};

// Returns the 32-byte key kept at `path`, creating it only when the file is
// absent. An existing file is never replaced, since every store of the
// profile is sealed under the key it holds: one of another length throws
// DeviceKeyFileDamaged, one that cannot be read throws std::system_error.
// A new key is written to a temporary file created with mode 0600 and linked
// into place, so a key another process created meanwhile wins and is
// returned; a failure to store the new key throws std::system_error (a key
// that only this run knew would orphan every store sealed under it).
Secret<kDeviceKeySize> load_or_create_master_key(const std::string& path);

}  // namespace velmora
