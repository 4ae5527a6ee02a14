/*
 * Turns "host:port" text into TCP endpoints, turns endpoints back into that text, and opens
 * listeners. bind_listener resolves its address through resolve_host_port, then tries each
 * endpoint in the resolver's order. Every acceptor's descriptor is marked close-on-exec right
 * after it opens, before it binds.
 */
#include "base/net.hpp"

#include <fcntl.h>

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/decimal.hpp"
#include "base/error.hpp"

namespace velmora {

asio::awaitable<std::vector<tcp::endpoint>> resolve_host_port(std::string address) {
    // The last colon splits host from port, so an IPv6 literal's own colons stay in the host:
    // "[::1]:80" gives host "[::1]" and port "80".
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) throw Error("invalid socket address", ErrorKind::InvalidInput);
    const std::string host = address.substr(0, colon);
    const auto port = parse_decimal(std::string_view(address).substr(colon + 1), 65535);
    if (!port) throw Error("invalid port value", ErrorKind::InvalidInput);
    // No name is no host: the resolver library would take an empty name for
    // the loopback address.
    if (host.empty()) throw io_error(asio::error::host_not_found);

    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // Brackets hold an IPv6 literal and nothing else; no name resolves
        // with them.
        const auto literal = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
        if (ec) throw io_error(asio::error::host_not_found);
        co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, static_cast<uint16_t>(*port))};
    }
    // An IPv4 literal, or an IPv6 literal without brackets, also skips the resolver.
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, static_cast<uint16_t>(*port))};

    tcp::resolver resolver(co_await asio::this_coro::executor);
    // numeric_service: the port is passed as digits, so the resolver looks up no service name.
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(*port), tcp::resolver::numeric_service,
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec) throw io_error(rec);
    std::vector<tcp::endpoint> out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    co_return out;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    // The brackets keep the port's colon apart from an IPv6 address's own colons, in the form
    // resolve_host_port accepts back.
    return address.is_v6() ? "[" + address.to_string() + "]:" + port : address.to_string() + ":" + port;
}

void set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // When F_GETFD fails, the descriptor is left as it was and nothing is reported.
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

asio::awaitable<tcp::acceptor> bind_listener(std::string bind_addr) {
    const auto executor = co_await asio::this_coro::executor;
    const std::vector<tcp::endpoint> endpoints = co_await resolve_host_port(bind_addr);
    if (endpoints.empty()) throw Error("could not resolve to any address");

    // Holds the error of the most recent endpoint that failed. Because endpoints is not empty, it
    // is set whenever the loop ends without returning.
    std::optional<Error> last;
    for (const tcp::endpoint& endpoint : endpoints) {
        tcp::acceptor acceptor(executor);
        boost::system::error_code e;
        acceptor.open(endpoint.protocol(), e);
        // Each step runs only while the previous ones succeeded, so e keeps the first failure for
        // this endpoint.
        if (!e) set_close_on_exec(acceptor.native_handle());
        if (!e) acceptor.set_option(asio::socket_base::reuse_address(true), e);
        if (!e) acceptor.bind(endpoint, e);
        // Bursts of clients wait to be accepted rather than being refused.
        if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
        if (!e) co_return acceptor;
        last = io_error(e);
    }
    throw *last;
}

}  // namespace velmora
