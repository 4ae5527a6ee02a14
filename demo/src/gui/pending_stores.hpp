// Profile stores the browser interface uses but other parts of the program
// own: the disappearing-message timers, the local media store and the
// offline channel files. The interface calls them only through these
// declarations. Until those stores are built, pending_stores.cpp stands in:
// the file names are computed exactly, and no timer can be set yet, so a
// timer reads 0 and a purge has nothing to remove.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto.hpp"

namespace velmora {

// Seconds after which a contact's messages disappear; 0 for never.
uint64_t disappear_timer(std::string_view contact);
// Sets the timer; 0 removes it. Failures are ignored.
void set_disappear_timer(std::string_view contact, uint64_t seconds);
// Removes the contact's history entries older than its timer and the media
// files they name. Failures are ignored.
void purge_expired(std::string_view contact);

// "velmora-<profile>-media-<id>.bin", each character of the id that is not an
// ASCII letter, digit or '-' replaced by one '_'.
std::string media_path(std::string_view id);

// The offline channel file between this profile (its fingerprint without
// spaces) and a contact's identity key.
std::string offline_channel_path(std::string_view own_fingerprint, Key32 contact_key);

}  // namespace velmora
