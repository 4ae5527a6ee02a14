// The profile's device key: 32 raw bytes, the whole of its file.
#pragma once

#include <optional>

#include "bytes.hpp"

namespace velmora {

inline constexpr size_t kDeviceKeySize = 32;

// The key a device key file's bytes hold; absent unless they are exactly
// kDeviceKeySize bytes.
[[nodiscard]] std::optional<Secret<kDeviceKeySize>> device_key_from_bytes(ByteView file);

}  // namespace velmora
