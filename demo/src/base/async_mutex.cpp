#include "base/async_mutex.hpp"

#include <future>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::acquire() {
    {
        std::lock_guard guard(mutex_);
        if (!held_) {
            held_ = true;
            co_return Guard(this);
        }
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            Waiter waiter{asio::get_associated_executor(handler), std::move(handler)};
            std::unique_lock guard(mutex_);
            if (held_) {
                waiters_.push_back(std::move(waiter));
                return;
            }
            // Released between the first look and now.
            held_ = true;
            guard.unlock();
            asio::post(waiter.executor, std::move(waiter.handler));
        },
        asio::use_awaitable);
    co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::acquire_blocking() {
    std::promise<void> granted;
    std::future<void> done = granted.get_future();
    {
        std::lock_guard guard(mutex_);
        if (!held_) {
            held_ = true;
            return Guard(this);
        }
        waiters_.push_back(Waiter{{}, [p = std::move(granted)]() mutable { p.set_value(); }});
    }
    done.wait();
    return Guard(this);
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
    if (next.executor) {
        // Resumed on its own executor, never inside the releasing task.
        asio::post(next.executor, std::move(next.handler));
    } else {
        std::move(next.handler)();
    }
}

}  // namespace velmora
