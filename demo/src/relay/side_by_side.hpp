// Independent relay requests of one operation, several at a time.
//
// An operation that makes many requests whose order does not matter (the
// chunks of a media upload, their fetches on the receiving side) keeps a few
// of them in flight: while some wait for the relay's answer, others search
// their proof of work, and the relay covers several of them with one write
// of its store. Only for requests that may land in any order: what must
// arrive in order (one contact's envelopes) goes one request after another.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace velmora {

namespace asio = boost::asio;

// Requests one operation keeps in flight: a few per core, so that every
// core has a proof of work to search and the relay's writes cover several.
size_t relay_requests_in_flight();

template <class T>
struct SideBySideOutcome {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    // In input order; absent where the request failed or was never started.
    std::vector<std::optional<Value>> results;
    size_t succeeded = 0;
    std::optional<size_t> failed_at;  // the lowest index whose request failed
    std::exception_ptr failure;       // that request's error
    bool ok() const noexcept { return !failed_at; }
};

namespace detail {

template <class T>
struct SideBySideState {
    explicit SideBySideState(size_t count) { outcome.results.resize(count); }
    std::mutex mutex;  // guards everything below
    size_t next = 0;
    bool stopped = false;
    SideBySideOutcome<T> outcome;
};

// One lane: takes the next index until none is left or a request failed.
template <class T, class Request>
asio::awaitable<void> side_by_side_lane(std::shared_ptr<SideBySideState<T>> state, Request* request) {
    for (;;) {
        size_t i = 0;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped || state->next == state->outcome.results.size()) co_return;
            i = state->next++;
        }
        try {
            if constexpr (std::is_void_v<T>) {
                co_await (*request)(i);
                std::lock_guard lock(state->mutex);
                state->outcome.results[i].emplace();
                ++state->outcome.succeeded;
            } else {
                T value = co_await (*request)(i);
                std::lock_guard lock(state->mutex);
                state->outcome.results[i].emplace(std::move(value));
                ++state->outcome.succeeded;
            }
        } catch (...) {
            std::lock_guard lock(state->mutex);
            auto& out = state->outcome;
            if (!out.failed_at || i < *out.failed_at) {
                out.failed_at = i;
                out.failure = std::current_exception();
            }
            state->stopped = true;
        }
    }
}

}  // namespace detail

// Runs request(i) for every i in [0, count), at most `limit` at a time,
// starting them in index order. After a failure no further request starts;
// those already in flight run to their end and count. request is called from
// the lanes concurrently and must stay valid until this completes.
template <class Request>
auto side_by_side(size_t count, Request request, size_t limit = relay_requests_in_flight())
    -> asio::awaitable<SideBySideOutcome<typename std::invoke_result_t<Request&, size_t>::value_type>> {
    using T = typename std::invoke_result_t<Request&, size_t>::value_type;
    auto state = std::make_shared<detail::SideBySideState<T>>(count);
    const auto executor = co_await asio::this_coro::executor;
    const size_t lanes = std::min(count, limit == 0 ? size_t{1} : limit);
    // Each lane says it is done through this channel, which has room for
    // every lane's word (Asio's ranged parallel group reads its operations
    // after the last one may already have completed and freed them).
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto done = std::make_shared<Done>(executor, lanes);
    for (size_t k = 0; k < lanes; ++k) {
        asio::co_spawn(
            executor,
            [](std::shared_ptr<detail::SideBySideState<T>> lane_state, Request* lane_request,
               std::shared_ptr<Done> lane_done) -> asio::awaitable<void> {
                try {
                    co_await detail::side_by_side_lane<T>(std::move(lane_state), lane_request);
                } catch (...) {
                    // A lane records its requests' failures itself; whatever
                    // else ends it must still be counted as done.
                }
                (void)lane_done->try_send(boost::system::error_code{});
            }(state, &request, done),
            asio::detached);
    }
    for (size_t k = 0; k < lanes; ++k) {
        auto [ec] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
    std::lock_guard lock(state->mutex);
    co_return std::move(state->outcome);
}

}  // namespace velmora
