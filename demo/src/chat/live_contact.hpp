// Which contact a live session is filed under. One person is one contact: a
// session with a peer whose key is pinned already goes to that contact, under
// its name, with its stored root; only a peer pinned nowhere gets the name the
// session would give it (the fingerprint for a listener, the address for a
// connection, the dialled contact for a dial).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "chat/handshake_driver.hpp"
#include "contacts.hpp"

namespace velmora {

namespace asio = boost::asio;

// The name that holds `peer` already (`preferred` first); else `preferred`
// when no one holds it; else the peer's fingerprint text, so that a name
// holding someone else never receives this peer's messages.
std::string live_contact_name(const ContactMap& map, const PublicKey& peer, const std::string& preferred);

// Under the profile lock: picks that name and pins the peer there by trust on
// first use, printing the pin's lines (a known contact keeps its stored root).
// When `preferred` holds another key, its changed-identity warning comes first.
// Returns the name the session is filed under; throws as tofu_pin_contact does.
asio::awaitable<std::string> pin_live_peer(std::string preferred, const EstablishedSession& session);

}  // namespace velmora
