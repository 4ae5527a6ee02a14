/*
 * Turns a device key file into a self-wiping secret, accepting exactly 32 bytes only.
 */
#include "keystore.hpp"

namespace velmora {

std::optional<Secret<kDeviceKeySize>> device_key_from_bytes(ByteView file) {
    if (file.size() != kDeviceKeySize) return std::nullopt;
    return Secret<kDeviceKeySize>(std::span<const uint8_t, kDeviceKeySize>(file.data(), kDeviceKeySize));
}

}  // namespace velmora
