// The runners of the command words. Each throws an Error (with its causes)
// when the command fails; the entry point turns that into "error: ..." and
// exit status 1.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "identity.hpp"

namespace velmora {

// Browser interface.
void cmd_gui(const std::string& bind_addr);

// Direct live chat.
boost::asio::awaitable<void> listen_for_peers(std::string bind_addr, const Identity& identity);
void cmd_connect(const std::string& peer_addr, const std::string& message);

// Profile commands.
void cmd_contacts();
void cmd_history(const std::string& contact);
void cmd_verify(const std::string& contact);
void cmd_remove(const std::string& contact);

// Relay and passphrase mailbox.
void cmd_relay(const std::string& bind_addr);
void cmd_send(const std::string& relay, const std::string& passphrase, const std::string& message);
void cmd_recv(const std::string& relay, const std::string& passphrase);

// Directory.
void cmd_dir_publish(const std::string& relay, const std::string& onion, const std::optional<std::string>& direct);
void cmd_dir_lookup(const std::string& relay, const std::string& contact);
void cmd_dial(const std::string& relay, const std::string& contact);

// Invites.
void cmd_invite_create();
void cmd_invite_request(const std::string& relay, const std::string& invite, const std::string& name);
void cmd_invite_accept(const std::string& relay);

// Identity rotation.
void cmd_rotate(const std::string& relay);
void cmd_rotate_check(const std::string& relay);

// Offline messages.
void cmd_offline_send(const std::string& relay, const std::string& contact, const std::string& message,
                      bool force_no_pcs);
void cmd_offline_poll(const std::string& relay);

}  // namespace velmora
