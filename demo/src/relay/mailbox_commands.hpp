// The passphrase mailbox: sealed messages between two people who share only a
// passphrase, left at a relay queue that changes every hour.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bytes.hpp"
#include "relay/relay_client.hpp"

namespace velmora {

asio::awaitable<void> mailbox_send(RelayEndpoint relay, Secret<32> queue_secret, Bytes message);
asio::awaitable<void> mailbox_recv(RelayEndpoint relay, Secret<32> queue_secret);

}  // namespace velmora
