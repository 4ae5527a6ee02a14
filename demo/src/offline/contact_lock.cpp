#include "offline/contact_lock.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

asio::awaitable<ContactLock::Guard> ContactLock::acquire() {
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

void ContactLock::release() {
    std::unique_lock guard(mutex_);
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    // The lock passes straight to the first waiter; it stays held.
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    guard.unlock();
    // Resumed on its own executor, never inside the releasing task.
    asio::post(next.executor, std::move(next.handler));
}

ContactLockMap& contact_lock_map() {
    static ContactLockMap map;
    return map;
}

std::shared_ptr<ContactLock> contact_lock(const PublicKey& identity_key) {
    ContactLockMap& map = contact_lock_map();
    std::lock_guard guard(map.mutex);
    auto& slot = map.locks[identity_key];
    if (!slot) slot = std::make_shared<ContactLock>();
    return slot;
}

}  // namespace velmora
