// Stand-ins for stores that are not in this build yet; see pending_stores.hpp.
// Delete this file when the disappearing-message timers, the media store and
// the offline channel store arrive: their own definitions replace these.
#include "gui/pending_stores.hpp"

#include <algorithm>

#include "base/profile.hpp"

namespace velmora {

namespace {
bool is_ascii_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
}  // namespace

// Nothing in this build writes a timer file, so every timer is 0: no entry
// ever expires.
uint64_t disappear_timer(std::string_view) { return 0; }
void set_disappear_timer(std::string_view, uint64_t) {}
void purge_expired(std::string_view) {}

std::string media_path(std::string_view id) {
    std::string safe;
    for (unsigned char c : id) {
        if (is_ascii_alnum(c) || c == '-')
            safe.push_back(static_cast<char>(c));
        else if ((c & 0xC0) != 0x80)
            safe.push_back('_');  // one '_' per character, however many bytes it takes
    }
    return profile_file("media-" + safe);
}

std::string offline_channel_path(std::string_view own_fingerprint, Key32 contact_key) {
    std::string theirs = fingerprint_groups(contact_key);
    theirs.erase(std::remove(theirs.begin(), theirs.end(), ' '), theirs.end());
    return profile_file("offline-" + std::string(own_fingerprint) + "-" + theirs);
}

}  // namespace velmora
