#include "base/async_mutex.hpp"

#include <future>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace velmora {

namespace {

using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

void complete(asio::any_io_executor& executor, Handler& handler, std::shared_ptr<asio::steady_timer>& timer,
              boost::system::error_code ec) {
    if (executor) {
        // Resumed on its own executor, never inside the releasing task. The
        // deadline's timer is stopped there too, where it waits.
        asio::post(executor, [h = std::move(handler), t = std::move(timer), ec]() mutable {
            if (t) t->cancel();
            std::move(h)(ec);
        });
    } else {
        std::move(handler)(ec);
    }
}

}  // namespace

asio::awaitable<AsyncMutex::Guard> AsyncMutex::acquire() {
    Guard guard = co_await acquire_until(Clock::time_point::max());
    co_return guard;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::acquire_until(Clock::time_point deadline) {
    {
        std::lock_guard guard(mutex_);
        if (!held_) {
            held_ = true;
            co_return Guard(this);
        }
    }
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, deadline](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            Waiter waiter{0, asio::get_associated_executor(handler), std::move(handler), nullptr};
            std::unique_lock guard(mutex_);
            if (!held_) {
                // Released between the first look and now.
                held_ = true;
                guard.unlock();
                complete(waiter.executor, waiter.handler, waiter.timer, {});
                return;
            }
            waiter.id = ++last_id_;
            const uint64_t id = waiter.id;
            // A cancelled task leaves the queue; once the mutex has passed to
            // it, cancelling finds nothing to withdraw and the task releases
            // what it was given.
            if (slot.is_connected())
                slot.assign([this, id](asio::cancellation_type) {
                    (void)withdraw(id, asio::error::operation_aborted);
                });
            if (deadline != Clock::time_point::max()) {
                waiter.timer = std::make_shared<asio::steady_timer>(waiter.executor, deadline);
                // Started under the lock, after the waiter is queued: one
                // that fires at once finds it there.
                waiter.timer->async_wait([this, id, keep = waiter.timer](boost::system::error_code e) {
                    if (!e) (void)withdraw(id, asio::error::timed_out);
                });
            }
            waiters_.push_back(std::move(waiter));
        },
        token);
    if (ec == asio::error::timed_out) co_return Guard();
    // A cancelled wait throws operation_aborted.
    if (ec) throw boost::system::system_error(ec);
    co_return Guard(this);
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
        waiters_.push_back(
            Waiter{id, {}, [p = std::move(granted)](boost::system::error_code) mutable { p.set_value(); }, nullptr});
    }
    if (deadline == Clock::time_point::max()) {
        done.wait();
        return Guard(this);
    }
    if (done.wait_until(deadline) == std::future_status::ready) return Guard(this);
    // Out of time, unless the mutex passed to us meanwhile.
    if (withdraw(id, {})) return Guard();
    done.wait();
    return Guard(this);
}

bool AsyncMutex::withdraw(uint64_t id, boost::system::error_code fail) noexcept {
    std::unique_lock guard(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id != id) continue;
        Waiter gone = std::move(*it);
        waiters_.erase(it);
        guard.unlock();
        if (fail) complete(gone.executor, gone.handler, gone.timer, fail);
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
    complete(next.executor, next.handler, next.timer, {});
}

}  // namespace velmora
