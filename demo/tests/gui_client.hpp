// An HTTP/1.1 client for tests of the browser interface's server: one
// connection kept open across requests, with the answer's status, body and
// the headers the tests look at.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kClientTimeout = std::chrono::seconds(20);

// Copies of an answer's status, body and chosen headers. A header missing from the answer is left
// as an empty string, except content_length, which stays nullopt so a missing header differs from
// "0".
struct Reply {
    unsigned status = 0;
    std::string body;
    std::string content_type;
    std::string allow;
    std::optional<std::string> content_length;
    bool keep_alive = true;
    std::string nosniff;  // X-Content-Type-Options
    std::string csp;      // Content-Security-Policy
    std::string frame_options;  // X-Frame-Options
    std::string referrer_policy;
    std::string cache_control;
    std::string resource_policy;  // Cross-Origin-Resource-Policy
};

// One client connection, kept open across requests.
class Client {
public:
    // Connects at once to the loopback address on the given port. A failed connect throws here,
    // which is how a caller sees that the connection was refused.
    explicit Client(uint16_t port) : port_(port), stream_(ioc_) {
        stream_.expires_after(kClientTimeout);
        stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    Reply send(http::request<http::string_body> req) {
        // A Host the caller set, even a foreign one, is kept. Only a missing Host is filled in.
        if (req.count(http::field::host) == 0) req.set(http::field::host, host());
        // prepare_payload would set Content-Length from the body's size. Skipping it for a chunked
        // request keeps that request's chunked framing.
        if (!req.chunked()) req.prepare_payload();
        stream_.expires_after(kClientTimeout);
        http::write(stream_, req);
        // An answer to HEAD declares a length but sends no body, so the parser must not wait for
        // one.
        return read_reply(req.method() == http::verb::head);
    }

    // method_string takes any token, including unknown or lower-case verbs. Headers are applied in
    // order with set, so a repeated name keeps only its last value.
    Reply send(std::string_view method, std::string_view target, std::string body = {},
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::request<http::string_body> req;
        req.method_string(method);
        req.target(target);
        req.version(11);
        for (auto& [n, v] : headers) req.set(n, v);
        req.body() = std::move(body);
        return send(std::move(req));
    }

    // Sends bytes unparsed, for broken heads, split bodies or several requests at once. Read the
    // answers with read_reply.
    void write_raw(std::string_view bytes) {
        stream_.expires_after(kClientTimeout);
        asio::write(stream_.socket(), asio::buffer(bytes));
    }

    Reply read_reply(bool head_only = false) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        parser.skip(head_only);
        stream_.expires_after(kClientTimeout);
        // buffer_ outlives this call, so bytes read past one answer, such as a second pipelined
        // answer, wait there for the next read_reply.
        http::read(stream_, buffer_, parser);
        const auto& res = parser.get();
        Reply r;
        r.status = res.result_int();
        r.body = res.body();
        r.content_type = std::string(res[http::field::content_type]);
        r.allow = std::string(res[http::field::allow]);
        r.nosniff = std::string(res["X-Content-Type-Options"]);
        r.csp = std::string(res["Content-Security-Policy"]);
        r.frame_options = std::string(res["X-Frame-Options"]);
        r.referrer_policy = std::string(res["Referrer-Policy"]);
        r.cache_control = std::string(res["Cache-Control"]);
        r.resource_policy = std::string(res["Cross-Origin-Resource-Policy"]);
        if (res.count(http::field::content_length)) r.content_length = std::string(res[http::field::content_length]);
        r.keep_alive = res.keep_alive();
        return r;
    }

    // True when the server has closed the connection: the next read ends.
    bool closed_by_server() {
        stream_.expires_after(kClientTimeout);
        char byte;
        boost::system::error_code ec;
        // Bytes already buffered mean the server sent more, so the connection is still open. This
        // is checked before the blocking read.
        if (buffer_.size() > 0) return false;
        stream_.socket().read_some(asio::buffer(&byte, 1), ec);
        // A byte received, or any other error, counts as not closed. A byte read here is
        // discarded.
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

private:
    uint16_t port_;
    asio::io_context ioc_;
    beast::tcp_stream stream_;
    // Holds bytes received beyond the current answer. Shared by read_reply and closed_by_server.
    beast::flat_buffer buffer_;
};

}  // namespace velmora::test
