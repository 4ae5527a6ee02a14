// Racing an asynchronous operation against a timer.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace detail {
// What an operation raced against a timer ended with. A plain struct, not a
// variant: || flattens variants into its own result.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct Outcome<void> {
    std::exception_ptr error;
};

template <class T>
asio::awaitable<Outcome<T>> capture(asio::awaitable<T> op) {
    // A failing branch of || never wins the race, so failures become values
    // here and the other branch (the timer) is cancelled at once.
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(op);
        else
            out.value.emplace(co_await std::move(op));
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}
}  // namespace detail

// Runs op, cancelling it after limit; then fails with what (kind TimedOut).
// Call it from a strand: op and its timer complete concurrently otherwise.
template <class T>
asio::awaitable<T> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit, std::string what) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (detail::capture(std::move(op)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) throw Error(std::move(what), ErrorKind::TimedOut);
    auto& outcome = std::get<0>(raced);
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

}  // namespace velmora
