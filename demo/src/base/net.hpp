// Host:port addresses as every TCP command takes them: resolution, a
// listener on the first address that binds, and sockets kept from children.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The addresses "host:port" stands for, in the resolver's order; an IP
// literal (IPv6 in brackets) needs no lookup. Fails on a missing or bad port,
// an empty host, or brackets around anything but an IPv6 literal.
asio::awaitable<std::vector<tcp::endpoint>> resolve_host_port(std::string address);

// "a.b.c.d:port", or "[v6]:port" for IPv6.
std::string endpoint_text(const tcp::endpoint& endpoint);

// Sockets are not inherited by programs this process starts.
void set_close_on_exec(int fd);

// A listener on the first resolved address that can be bound, with address
// reuse (a restarted server need not wait out its predecessor's connections)
// and the longest backlog the system allows.
asio::awaitable<tcp::acceptor> bind_listener(std::string bind_addr);

}  // namespace velmora
