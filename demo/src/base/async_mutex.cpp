#include "base/async_mutex.hpp"

#include <future>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace {

void complete(asio::any_io_executor& executor, asio::any_completion_handler<void(boost::system::error_code)>& handler,
              boost::system::error_code ec) {
    if (executor) {
        // Resumed on its own executor, never inside the releasing task.
        asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    } else {
        std::move(handler)(ec);
    }
}

}  // namespace

asio::awaitable<AsyncMutex::Guard> AsyncMutex::acquire() {
    {
        std::lock_guard guard(mutex_);
        if (!held_) {
            held_ = true;
            co_return Guard(this);
        }
    }
    // A cancelled wait throws operation_aborted.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            Waiter waiter{0, asio::get_associated_executor(handler), std::move(handler)};
            std::unique_lock guard(mutex_);
            if (held_) {
                waiter.id = ++last_id_;
                // A cancelled task leaves the queue; once the mutex has
                // passed to it, cancelling finds nothing to withdraw and the
                // task releases what it was given.
                if (slot.is_connected())
                    slot.assign([this, id = waiter.id](asio::cancellation_type) { (void)withdraw(id, true); });
                waiters_.push_back(std::move(waiter));
                return;
            }
            // Released between the first look and now.
            held_ = true;
            guard.unlock();
            complete(waiter.executor, waiter.handler, {});
        },
        asio::use_awaitable);
    co_return Guard(this);
}

namespace {

asio::awaitable<AsyncMutex::Guard> race_deadline(AsyncMutex* mutex, AsyncMutex::Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto raced = co_await (mutex->acquire() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return AsyncMutex::Guard();
}

}  // namespace

asio::awaitable<AsyncMutex::Guard> AsyncMutex::acquire_until(Clock::time_point deadline) {
    // The race and its timer on one strand: their completions and the
    // cancellation of the loser never run at once.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, race_deadline(this, deadline), asio::use_awaitable);
}

AsyncMutex::Guard AsyncMutex::acquire_blocking() { return acquire_blocking_until(Clock::time_point::max()); }

AsyncMutex::Guard AsyncMutex::acquire_blocking_until(Clock::time_point deadline) {
    std::promise<void> granted;
    std::future<void> done = granted.get_future();
    uint64_t id = 0;
    {
        std::lock_guard guard(mutex_);
        if (!held_) {
            held_ = true;
            return Guard(this);
        }
        id = ++last_id_;
        waiters_.push_back(Waiter{id, {}, [p = std::move(granted)](boost::system::error_code) mutable { p.set_value(); }});
    }
    if (deadline == Clock::time_point::max()) {
        done.wait();
        return Guard(this);
    }
    if (done.wait_until(deadline) == std::future_status::ready) return Guard(this);
    // Out of time, unless the mutex passed to us meanwhile.
    if (withdraw(id, false)) return Guard();
    done.wait();
    return Guard(this);
}

bool AsyncMutex::withdraw(uint64_t id, bool fail) noexcept {
    std::unique_lock guard(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id != id) continue;
        Waiter gone = std::move(*it);
        waiters_.erase(it);
        guard.unlock();
        if (fail) complete(gone.executor, gone.handler, asio::error::operation_aborted);
        return true;
    }
    return false;
}

void AsyncMutex::release() noexcept {
    std::unique_lock guard(mutex_);
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    // The mutex passes straight to the first waiter; it stays held.
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    guard.unlock();
    complete(next.executor, next.handler, {});
}

}  // namespace velmora
