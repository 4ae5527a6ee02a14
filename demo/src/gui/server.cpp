#include "gui/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/commands.hpp"
#include "base/connection_slots.hpp"
#include "utf8.hpp"
#include "base/error.hpp"
#include "gui/router.hpp"
#include "gui/upload_budget.hpp"
#include "gui/ws_session.hpp"
#include "base/net.hpp"
#include "base/output.hpp"
#include "base/runtime.hpp"

extern char** environ;

namespace velmora {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 16 * 1024;
// A body takes its share of the body budget once this much of it (or all of
// a shorter one) has come; until then it holds the connection's buffer only.
constexpr uint64_t kBodyShowBytes = 16 * 1024;
// The first size of a body's memory, doubled as its bytes fill it.
constexpr size_t kBodyFirstStep = 64 * 1024;
// Bodies this small (a page's usual request) may pass larger ones waiting
// for room in the budget.
constexpr uint64_t kSmallBody = 64 * 1024;
// After an answer that ends the connection, what the client still sends is
// read and dropped for this long (and up to this much), so that closing with
// unread bytes does not reset the connection before the answer is read.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr size_t kLingerLimit = 4 * 1024 * 1024;
constexpr auto kAcceptRetryPause = std::chrono::seconds(1);
constexpr size_t kMinWorkThreads = 2;
// Blocks at least this large are mapped on their own (the allocator's
// default starting point).
constexpr int kLargeBlockThreshold = 128 * 1024;

struct ServerSettings {
    GuiServerLimits limits;
    uint16_t port = 0;  // the bound port, which a request's Host must name
    // Long work of the handlers (relay traffic with a proof of work per
    // request, hundreds of them for one upload) runs here, so that it never
    // holds a connection's strand or a thread of the runtime: the server, its
    // other connections and the live-chat socket stay responsive meanwhile.
    // It lives as long as the server and its last connection.
    std::shared_ptr<asio::thread_pool> work_pool;
    // The bytes that request bodies hold at once.
    std::shared_ptr<UploadBudget> uploads;
    // The page's live sessions.
    std::shared_ptr<LiveSessionCap> live;
};

// How one exchange left the connection.
enum class After { KeepOpen, Close, Drop, Upgrade };

bool is_http_error(const error_code& ec) { return ec.category() == http::make_error_code(http::error::bad_target).category(); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::optional<std::string_view> single_field(const http::request_header<>& req, http::field name) {
    if (req.count(name) != 1) return std::nullopt;
    const auto v = req[name];
    return std::string_view(v.data(), v.size());
}

// A way to stop a task that runs on the work pool, from the connection's
// strand: stop() passes to the task's own strand, where the task is raced
// against it, so a cancellation never crosses executors (where it could
// reach a task already done).
class TaskStop {
public:
    explicit TaskStop(asio::strand<asio::thread_pool::executor_type> strand)
        : strand_(std::move(strand)), signal_(strand_, asio::steady_timer::time_point::max()) {}
    void stop(std::shared_ptr<TaskStop> self) {
        asio::post(strand_, [self = std::move(self)] {
            self->stopped_ = true;
            self->signal_.cancel();
        });
    }
    // On the task's strand: ends once stop() has come there.
    asio::awaitable<void> stopped() {
        while (!stopped_) {
            auto [ec] = co_await signal_.async_wait(kAsTuple);
            (void)ec;
        }
    }

private:
    asio::strand<asio::thread_pool::executor_type> strand_;
    asio::steady_timer signal_;
    bool stopped_ = false;  // looked at on the strand only
};

// The task's answer, a failure of the task as a handled error.
asio::awaitable<HttpAnswer> answer_of(GuiTask task, GuiRequest request) {
    try {
        co_return co_await task(std::move(request));
    } catch (const std::exception& e) {
        co_return handled_error(e);
    }
}

// Runs the task on its strand of the work pool until it ends or is stopped
// (nothing then). Failures are answers here: a failing branch of || never
// wins the race, and the stop may never come.
asio::awaitable<std::optional<HttpAnswer>> run_stoppable(GuiTask task, GuiRequest request,
                                                         std::shared_ptr<TaskStop> stop) {
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (answer_of(std::move(task), std::move(request)) || stop->stopped());
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return std::nullopt;
}

// Runs the task on the work pool, on a strand of its own; the caller resumes
// on its own executor with the answer, or nothing when `stop` stopped it.
asio::awaitable<std::optional<HttpAnswer>> run_on_work_pool(asio::strand<asio::thread_pool::executor_type> strand,
                                                            GuiTask task, GuiRequest request,
                                                            std::shared_ptr<TaskStop> stop) {
    co_return co_await asio::co_spawn(strand, run_stoppable(std::move(task), std::move(request), std::move(stop)),
                                      asio::use_awaitable);
}

// Watches the connection while its request is being answered: once the
// client has closed or reset it, the task is stopped (a wait for the profile
// lock ends at once), since nobody is left to take its answer. Bytes the
// client sends meanwhile (its next request) stay unread for the exchange
// after this one; the connection can then no longer be watched. Ends only
// when cancelled, that is once the task has ended.
asio::awaitable<void> stop_when_client_leaves(tcp::socket& socket, std::shared_ptr<TaskStop> stop) {
    bool gone = false;
    for (;;) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kAsTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            gone = true;
            break;
        }
        char byte = 0;
        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        gone = n <= 0;
        break;
    }
    if (gone) stop->stop(stop);
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(kAsTuple);
}

class Exchange {
public:
    Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, const ServerSettings& settings,
             ConnectionRegistration& registration)
        : stream_(stream), buffer_(buffer), settings_(settings), registration_(registration) {}

    // Reads one request (its head is already in `head`), answers it and says
    // whether the connection can carry another.
    asio::awaitable<After> run(http::request_parser<http::empty_body>& head) {
        const auto& req = head.get();
        version_ = req.version();
        keep_alive_ = req.keep_alive();
        head_only_ = req.method_string() == "HEAD";
        body_pending_ = !head.is_done();
        const std::string_view method(req.method_string().data(), req.method_string().size());
        const std::string_view target(req.target().data(), req.target().size());
        api_ = is_api_path(target);
        media_ = is_media_path(target);

        // Nothing of the request is looked at before its source is accepted.
        std::optional<std::string_view> origin;
        if (req.count(http::field::origin) > 0) {
            const auto v = req[http::field::origin];
            // Two Origin fields name no one origin.
            origin = req.count(http::field::origin) == 1 ? std::string_view(v.data(), v.size()) : std::string_view();
        }
        const bool upgrade = req.count(http::field::upgrade) > 0;
        // Two Host fields name no one host; none at all is HTTP/1.0's right.
        const SourceVerdict source =
            req.count(http::field::host) > 1
                ? SourceVerdict::BadHost
                : check_request_source(single_field(req, http::field::host), origin, method == "POST" || upgrade,
                                       settings_.port, version_);
        if (source != SourceVerdict::Allowed) co_return co_await answer(body_refusal(403, source_refusal_text(source)));

        RouteDecision decision = route_request(target, method);
        if (decision.kind == RouteDecision::Kind::NotFound) co_return co_await answer(empty_answer(404));
        const Route& route = *decision.route;
        // What the API and the stored media give is the page's alone: another
        // site's page may not embed or read it.
        if (api_ && route.methods == RouteMethods::Get && !fetch_site_allowed(fetch_site(req)))
            co_return co_await answer(body_refusal(403, source_refusal_text(SourceVerdict::BadOrigin)));
        if (decision.kind == RouteDecision::Kind::MethodNotAllowed) {
            HttpAnswer refusal = empty_answer(405);
            refusal.headers.emplace_back("Allow", std::string(allow_header(route)));
            co_return co_await answer(std::move(refusal));
        }

        // The live-chat socket takes the connection over; its handshake
        // checks the request itself.
        if (route.body == RouteBody::Upgrade) co_return After::Upgrade;

        GuiRequest request{std::move(decision.param), std::move(decision.query), {}};
        const bool reads_body = route.body == RouteBody::Text || route.body == RouteBody::Binary;
        // A body is read whole only with its share of the body budget, which
        // it keeps until its handler is done.
        std::optional<UploadBudget::Lease> body_share;
        if (reads_body) {
            if (auto refusal = co_await read_body(head, route, request.body, body_share))
                co_return co_await answer(std::move(*refusal));
            if (route.body == RouteBody::Text) {
                if (const auto bad = first_utf8_error(as_bytes(request.body)))
                    co_return co_await answer(body_refusal(400, body_not_utf8_text(*bad)));
            }
        } else if (body_pending_) {
            co_await drop_body(head, route.body_limit);
        }

        // The whole request is here: from now on it is being answered, and
        // its connection is never closed to make room. One closed meanwhile
        // drops it untouched.
        if (!registration_.begin_request()) co_return After::Drop;
        HttpAnswer result;
        try {
            if (route.task) {
                using namespace asio::experimental::awaitable_operators;
                auto strand = asio::make_strand(*settings_.work_pool);
                auto stop = std::make_shared<TaskStop>(strand);
                // The task always ends first (stopped, if need be); the
                // watcher is then cancelled on this strand.
                auto raced = co_await (run_on_work_pool(strand, route.task, std::move(request), stop) ||
                                       stop_when_client_leaves(stream_.socket(), stop));
                if (raced.index() != 0) co_return After::Drop;
                std::optional<HttpAnswer> answered = std::move(std::get<0>(raced));
                // The client left before its answer: nothing to send.
                if (!answered) co_return After::Drop;
                result = std::move(*answered);
            } else {
                result = route.handler(request);
            }
        } catch (const std::exception& e) {
            result = handled_error(e);
        }
        body_share.reset();
        co_return co_await answer(std::move(result));
    }

    bool body_unread() const { return body_pending_; }

private:
    bool expects_continue(const http::request_header<>& req) const {
        if (version_ < 11 || req.count(http::field::expect) == 0) return false;
        const auto v = req[http::field::expect];
        return equals_ignoring_case(std::string_view(v.data(), v.size()), "100-continue");
    }

    // How fast a body comes: it must keep up with the floor rate once its
    // grace has passed, and come whole within the body time limit; the time
    // it waits for its share of the budget counts for neither.
    class BodyMeter {
    public:
        using Clock = std::chrono::steady_clock;
        explicit BodyMeter(const GuiServerLimits& limits) : limits_(limits), start_(Clock::now()) {}
        void add(uint64_t bytes) { received_ += bytes; }
        void pause(Clock::duration waited) { start_ += waited; }
        uint64_t received() const { return received_; }
        // When the next bytes must have come by.
        Clock::time_point deadline() const {
            const Clock::time_point whole = start_ + limits_.body_timeout;
            if (limits_.body_min_rate == 0) return whole;
            const auto owed = std::chrono::nanoseconds(
                static_cast<int64_t>(std::min<uint64_t>(received_, uint64_t{1} << 40) * 1'000'000'000 /
                                     limits_.body_min_rate));
            return std::min(whole, start_ + limits_.body_rate_grace + std::chrono::duration_cast<Clock::duration>(owed));
        }

    private:
        const GuiServerLimits& limits_;
        Clock::time_point start_;
        uint64_t received_ = 0;
    };

    // Bytes of a body came (or its head did): the connection is receiving a
    // body, which an eviction takes only after every idle connection.
    // Throws when the connection was closed to make room meanwhile.
    void note_progress() {
        if (!registration_.body_progress()) throw io_error(asio::error::operation_aborted);
    }

    // The share of the body budget for `bytes`, waited for; a refusal to
    // answer when the turn did not come in time.
    asio::awaitable<std::optional<HttpAnswer>> take_share(const Route& route, uint64_t bytes, BodyMeter& meter,
                                                          std::optional<UploadBudget::Lease>& share) {
        const auto asked = BodyMeter::Clock::now();
        share = co_await settings_.uploads->acquire(bytes, settings_.limits.upload_wait);
        meter.pause(BodyMeter::Clock::now() - asked);
        if (!share) co_return bodies_busy(route);
        co_return std::nullopt;
    }

    // The whole body into `out`, with its share of the body budget into
    // `share`; a refusal to answer instead when it is too long, cannot be
    // read or finds no room. A body is read into a small buffer until its
    // first bytes show that it moves; only then does it take its share
    // (its declared length, or the route's limit), and its memory grows as
    // its bytes come. One that falls behind the floor rate is dropped with
    // its connection (thrown), and its share goes to the next.
    asio::awaitable<std::optional<HttpAnswer>> read_body(http::request_parser<http::empty_body>& head,
                                                         const Route& route, std::string& out,
                                                         std::optional<UploadBudget::Lease>& share) {
        if (!body_pending_) co_return std::nullopt;
        const uint64_t limit = route.body_limit;
        // A declared length over the limit is refused before a byte of the
        // body is read (or, with Expect, sent).
        const auto length = head.content_length();
        if (length && *length > limit) co_return body_refusal(413, body_too_long_text());
        if (expects_continue(head.get())) {
            http::response<http::empty_body> go_on{http::status::continue_, version_};
            stream_.expires_after(settings_.limits.write_timeout);
            auto [ec, n] = co_await http::async_write(stream_, go_on, kAsTuple);
            if (ec) throw io_error(ec);
        }
        BodyMeter meter(settings_.limits);
        note_progress();
        if (length && !head.chunked()) {
            // Shown: its first bytes, or all of a short body.
            const uint64_t shown = std::min<uint64_t>(*length, kBodyShowBytes);
            meter.add(std::min<uint64_t>(buffer_.size(), *length));
            while (buffer_.size() < shown) {
                stream_.expires_at(meter.deadline());
                auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kAsTuple);
                if (auto refusal = body_read_refusal(ec)) co_return refusal;
                buffer_.commit(n);
                meter.add(n);
                note_progress();
            }
            if (auto busy = co_await take_share(route, *length, meter, share)) co_return busy;
            // A declared length goes straight from the socket into the
            // string, in reads as large as the socket gives: through the
            // parser a 16 MiB upload would pass the buffer 64 KiB at a time.
            std::string body;
            const size_t size = static_cast<size_t>(*length);
            size_t filled = std::min(buffer_.size(), size);
            body.resize(std::max(filled, std::min(size, kBodyFirstStep)));
            filled = asio::buffer_copy(asio::buffer(body), buffer_.data(), filled);
            buffer_.consume(filled);
            while (filled < size) {
                // Grown as the bytes come, never beyond the declared length.
                if (filled == body.size()) body.resize(std::min(size, std::max(filled * 2, kBodyFirstStep)));
                stream_.expires_at(meter.deadline());
                auto [ec, n] = co_await stream_.async_read_some(
                    asio::buffer(body.data() + filled, body.size() - filled), kAsTuple);
                if (auto refusal = body_read_refusal(ec)) co_return refusal;
                filled += n;
                meter.add(n);
                note_progress();
            }
            body_pending_ = false;
            out = std::move(body);
            co_return std::nullopt;
        }
        http::request_parser<http::string_body> whole(std::move(head));
        whole.body_limit(limit);
        while (!whole.is_done()) {
            if (!share && meter.received() >= kBodyShowBytes) {
                if (auto busy = co_await take_share(route, limit, meter, share)) co_return busy;
            }
            stream_.expires_at(meter.deadline());
            auto [ec, n] = co_await http::async_read_some(stream_, buffer_, whole, kAsTuple);
            if (auto refusal = body_read_refusal(ec)) co_return refusal;
            meter.add(n);
            note_progress();
        }
        if (!share) {
            if (auto busy = co_await take_share(route, limit, meter, share)) co_return busy;
        }
        body_pending_ = false;
        out = std::move(whole.get().body());
        co_return std::nullopt;
    }

    // What answers a body that could not be read; throws when the client
    // is gone and nobody is left to answer.
    static std::optional<HttpAnswer> body_read_refusal(const boost::system::error_code& ec) {
        if (!ec) return std::nullopt;
        if (ec == http::error::body_limit) return body_refusal(413, body_too_long_text());
        // Gone, or too slow (its socket is closed then): nobody to answer.
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == beast::error::timeout || ec == asio::error::operation_aborted)
            throw io_error(ec);
        return body_refusal(400, body_unreadable_text(ec.message()));
    }

    // Reads and drops a body the route does not use, so the connection can
    // carry the next request; nothing of it is kept. A client that waits for
    // "100 Continue" never gets it here: its body stays unsent and the
    // connection ends after the answer.
    asio::awaitable<void> drop_body(http::request_parser<http::empty_body>& head, uint64_t limit) {
        if (expects_continue(head.get())) co_return;
        if (const auto length = head.content_length(); length && *length > limit) co_return;
        http::request_parser<http::buffer_body> sink(std::move(head));
        sink.body_limit(limit);
        std::array<char, kReadChunk> scratch;
        BodyMeter meter(settings_.limits);
        while (!sink.is_done()) {
            sink.get().body().data = scratch.data();
            sink.get().body().size = scratch.size();
            stream_.expires_at(meter.deadline());
            auto [ec, n] = co_await http::async_read_some(stream_, buffer_, sink, kAsTuple);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return;
            meter.add(n);
        }
        body_pending_ = false;
    }

    static HttpAnswer bodies_busy(const Route& route) {
        HttpAnswer busy = handled_error(route.body == RouteBody::Binary ? kUploadsBusyText : kBodiesBusyText);
        busy.status = 503;
        return busy;
    }

    // The request's one Sec-Fetch-Site; two of them name nobody allowed.
    static std::optional<std::string_view> fetch_site(const http::request_header<>& req) {
        const size_t n = req.count("Sec-Fetch-Site");
        if (n == 0) return std::nullopt;
        if (n > 1) return std::string_view("two fields");
        const auto v = req["Sec-Fetch-Site"];
        return std::string_view(v.data(), v.size());
    }

    asio::awaitable<After> answer(HttpAnswer a) {
        forbid_framing(a);
        if (api_) protect_api_answer(a, media_);
        // Bytes of this request that were never read would be taken for the
        // next request: the connection ends after this answer.
        const bool keep = keep_alive_ && !body_pending_;
        http::response<http::string_body> res{static_cast<http::status>(a.status), version_};
        if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
        for (const auto& [name, value] : a.headers) res.set(name, value);
        res.keep_alive(keep);
        res.body() = std::move(a.body);
        res.prepare_payload();
        // HEAD: the GET answer's headers, its Content-Length included, and no body.
        if (head_only_) res.body().clear();
        stream_.expires_after(settings_.limits.write_timeout);
        auto [ec, n] = co_await http::async_write(stream_, res, kAsTuple);
        if (ec) co_return After::Drop;
        co_return keep ? After::KeepOpen : After::Close;
    }

    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    const ServerSettings& settings_;
    ConnectionRegistration& registration_;
    unsigned version_ = 11;
    bool keep_alive_ = true;
    bool head_only_ = false;
    bool body_pending_ = false;
    bool api_ = false;
    bool media_ = false;
};

// Ends a connection after its last answer: our side is shut first, then what
// the client still sends is read until it closes, within bounds.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, kReadChunk> sink;
    size_t dropped = 0;
    stream.expires_after(kLingerTimeout);
    while (dropped < kLingerLimit) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAsTuple);
        if (ec) break;
        dropped += n;
    }
    stream.socket().close(ignored);
}

// An answer to a request head that could not be read, then the end of the
// connection.
asio::awaitable<void> refuse_head(beast::tcp_stream& stream, http::status status, std::chrono::steady_clock::duration limit) {
    http::response<http::empty_body> res{status, 11};
    res.set("Content-Security-Policy", kFrameAncestorsNone);
    res.set("X-Frame-Options", kFrameOptionsDeny);
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(limit);
    auto [ec, n] = co_await http::async_write(stream, res, kAsTuple);
    if (!ec) co_await linger_close(stream);
}

asio::awaitable<void> gui_connection(tcp::socket socket, std::shared_ptr<const ServerSettings> settings,
                                     ConnectionRegistration registration, std::shared_ptr<SocketCell> cell) {
    beast::tcp_stream stream(std::move(socket));
    const SocketInUse in_use(*cell, stream.socket());
    const GuiServerLimits& limits = settings->limits;
    beast::flat_buffer buffer;
    for (;;) {
        if (buffer.size() == 0) {
            // Idle between requests: wait for the first byte of the next one.
            stream.expires_after(limits.idle_timeout);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kAsTuple);
            if (ec) co_return;
            buffer.commit(n);
        }
        http::request_parser<http::empty_body> head;
        head.header_limit(static_cast<uint32_t>(kGuiHeaderLimit));
        // The route sets the body's limit once the head names it.
        head.body_limit(boost::none);
        stream.expires_after(limits.header_timeout);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, head, kAsTuple);
        if (ec) {
            if (ec == http::error::header_limit)
                co_await refuse_head(stream, http::status::request_header_fields_too_large, limits.write_timeout);
            else if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
                co_await refuse_head(stream, http::status::bad_request, limits.write_timeout);
            co_return;  // closed, timed out, closed to make room, or answered
        }
        Exchange exchange(stream, buffer, *settings, registration);
        After after = After::Drop;
        try {
            after = co_await exchange.run(head);
        } catch (const std::exception&) {
            co_return;  // the connection failed mid-request: nobody to answer
        }
        if (after == After::Drop) co_return;
        if (after == After::Upgrade) {
            // The connection waits on until the page's command comes. No
            // HTTP time limits: a WebSocket may rightly be quiet for as long
            // as its page keeps it.
            stream.expires_never();
            co_await ws_handler(stream.release_socket(), head.release(),
                                WsAdmission{registration, *cell, limits.ws_command_timeout, *settings->live});
            co_return;
        }
        // Answered: from now on the connection waits, for its next request
        // or for its end.
        if (!registration.begin_wait()) co_return;
        if (after == After::Close) {
            co_await linger_close(stream);
            co_return;
        }
    }
}

void say_open_it(const std::string& url) { out_line("open " + url + " in your browser"); }

// Collects the browser opener's exit status once it ends, without waiting
// for it: it may live as long as the browser it started. An opener that
// failed (no browser, no tool for this desktop) leaves the user told where
// to go.
asio::awaitable<void> reap_child(pid_t pid, std::string url) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::chrono::milliseconds wait(100);
    for (;;) {
        timer.expires_after(wait);
        co_await timer.async_wait(kAsTuple);
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == 0) {
            wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(5));
            continue;
        }
        if (ended == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) say_open_it(url);
        co_return;  // ended, or not ours any more
    }
}

// An X or Wayland session to open a browser in. Without one, xdg-open falls
// back to text browsers in this very terminal, or fails with a screenful of
// errors.
bool has_desktop() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

constexpr std::string_view kAlreadyRunning = "velmora is already running — opening it: ";

}  // namespace

pid_t open_browser(const std::string& url) {
    if (!has_desktop()) return 0;
    std::string program = "xdg-open", argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    // The opener's complaints and its browser's chatter would mix with this
    // terminal's lines; a failure shows in its exit status instead. Our own
    // descriptors are all close-on-exec: the child gets only these three.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return 0;
    bool ready = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0;
    for (int fd : {1, 2})
        ready = ready && ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0) == 0;
    pid_t pid = 0;
    if (!ready || ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = 0;
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

asio::awaitable<void> serve_gui_http(tcp::acceptor acceptor, GuiServerLimits limits) {
    auto settings = std::make_shared<ServerSettings>();
    settings->limits = limits;
    settings->port = acceptor.local_endpoint().port();
    settings->work_pool = std::make_shared<asio::thread_pool>(std::max(kMinWorkThreads, runtime_worker_count()));
    settings->uploads = std::make_shared<UploadBudget>(limits.upload_bytes, kSmallBody);
    // At least one connection is always left for requests.
    settings->live = std::make_shared<LiveSessionCap>(
        std::min(limits.max_live_sessions, limits.max_connections > 1 ? limits.max_connections - 1 : 0));
    auto registry = std::make_shared<ConnectionRegistry>(limits.max_connections);
    // At the cap the connection that has waited longest for a request is
    // closed for the new one, through whichever socket it holds then.
    auto admit = [&](tcp::socket socket) -> asio::awaitable<void> {
        auto cell = std::make_shared<SocketCell>();
        auto close = [weak = std::weak_ptr<SocketCell>(cell)] {
            if (auto held = weak.lock()) held->close();
        };
        const auto connection_executor = socket.get_executor();
        // A named object: g++ 12 mishandles temporaries of class type passed
        // to a coroutine inside a co_await expression.
        ConnectionRegistry::Handle handle{connection_executor, std::move(close)};
        const auto id = co_await registry->admit(std::move(handle));
        if (!id) {
            // Every connection is being answered: nothing idle to make room.
            error_code ignored;
            socket.close(ignored);
            co_return;
        }
        asio::co_spawn(connection_executor,
                       gui_connection(std::move(socket), settings, ConnectionRegistration{registry, *id},
                                      std::move(cell)),
                       asio::detached);
    };
    // A failed accept never ends the server, and nothing is printed; one
    // that may last (no descriptors left) is retried after a pause.
    co_await drain_accepts(acceptor, admit, [](int) {}, kAcceptRetryPause);
}

asio::awaitable<void> gui_serve(std::string bind_addr) {
    const std::string url = "http://" + bind_addr;
    std::optional<tcp::acceptor> acceptor;
    try {
        acceptor.emplace(co_await bind_listener(bind_addr));
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Os || e.os_code() != EADDRINUSE) throw;
    }
    if (!acceptor) {
        // Taken to be another instance; nothing checks that it is one.
        out_line(std::string(kAlreadyRunning) + url);
        if (open_browser(url) == 0) say_open_it(url);
        co_return;
    }

    out_line("");
    out_line("  velmora GUI ready — opening your browser:");
    out_line("      " + url);
    out_line("  (close this window to quit)");
    out_line("");
    error_code ec;
    const tcp::endpoint local = acceptor->local_endpoint(ec);
    if (ec || !local.address().is_loopback())
        err_line("⚠️  WARNING: the interface listens on " + bind_addr +
                 ", beyond this machine, and has no authentication: anyone who can reach it can read and change "
                 "this profile.");

    // Already bound: a quick browser waits in the listen queue.
    if (const pid_t child = open_browser(url); child > 0)
        asio::co_spawn(co_await asio::this_coro::executor, reap_child(child, url), asio::detached);
    else
        say_open_it(url);
    try {
        co_await serve_gui_http(std::move(*acceptor));
    } catch (const std::exception&) {
        rethrow_with_context("web server");
    }
}

void cmd_gui(const std::string& bind_addr) {
    // Upload bodies and their ciphertext are blocks of megabytes, freed once
    // answered. With its default, growing threshold the allocator keeps such
    // blocks in the heaps of the threads that freed them, so the memory held
    // grows with the uploads ever run, not with those running; a fixed one
    // gives them back to the system when freed.
    (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlockThreshold);
    run_command_runtime([&]() { return gui_serve(bind_addr); });
}

}  // namespace velmora
