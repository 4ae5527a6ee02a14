// Removing a contact with what is stored about it: the command line's `remove`
// and the page's removal. Both hold the profile lock from the first read to
// the last deletion, and never wait for a contact's lock (held by offline
// work across relay traffic): an offline send or poll in flight reads the pin
// again whenever it takes the profile lock, finds it gone and writes neither
// the history nor the channel back afterwards.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velmora {

namespace asio = boost::asio;

enum class RemovalScope : uint8_t {
    // `remove`: the contact, its history and its offline channel.
    Contact,
    // The page: first the media files its history names and its
    // disappearing-message timer (for any name, pinned or not), then as above.
    Everything,
};

struct RemovalOutcome {
    bool removed = false;  // false: no contact of that name (nothing else deleted)
    // Set when the contact left the store but a file of it could not be
    // deleted: "cannot delete <what> <path>: <system error>" (the first such).
    std::string failure;
};

// The channel file is keyed by the two identities, so it goes only when no
// other name holds the contact's key; answers to that person's invites are
// forgotten with it. A missing file is no failure. Throws when the contacts
// cannot be read or saved (nothing is deleted then), and, for Everything,
// when a media or timer file cannot be deleted (the contact stays).
asio::awaitable<RemovalOutcome> remove_contact_and_files(std::string name, RemovalScope scope);
// The same for code outside any runtime: waits for the locks by blocking.
RemovalOutcome remove_contact_and_files_blocking(const std::string& name, RemovalScope scope);

}  // namespace velmora
