#include "chat/live_contact.hpp"

#include "base/profile.hpp"
#include "base/profile_lock.hpp"
#include "stores/stores.hpp"

namespace velmora {

std::string live_contact_name(const ContactMap& map, const PublicKey& peer, const std::string& preferred) {
    if (auto pinned = contact_name_for_key(map, peer, preferred)) return *pinned;
    if (!map.contains(preferred)) return preferred;
    return fingerprint_groups(peer);
}

asio::awaitable<std::string> pin_live_peer(std::string preferred, const EstablishedSession& session) {
    // The choice and the pin are one change of the contacts: no other holder
    // of the profile may pin this peer, or take the name, in between.
    const ProfileLock lock = co_await lock_profile();
    const ContactMap contacts = load_contacts();
    const std::string name = live_contact_name(contacts, session.peer_identity, preferred);
    if (name != preferred) {
        const auto held = contacts.find(preferred);
        // The warning the pin would give: whoever answers there now is not
        // the one pinned under that name.
        if (held != contacts.end() && held->second.identity_key != session.peer_identity)
            tofu_pin_contact(lock, preferred, session.peer_identity, session.pairwise_root.span());
    }
    tofu_pin_contact(lock, name, session.peer_identity, session.pairwise_root.span());
    co_return name;
}

}  // namespace velmora
