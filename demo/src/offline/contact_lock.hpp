// The process-wide contact locks: every offline send or poll for one contact
// holds that contact's lock for its whole run, relay traffic included, so two
// tasks never load, change and save one channel file at the same time (which
// could hand one chain key to two messages). Different contacts proceed in
// parallel.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "identity.hpp"

namespace velmora {

namespace asio = boost::asio;

// An asynchronous mutex: a task waiting for it suspends instead of blocking a
// worker thread. Waiters are served in arrival order. A task must hold it
// only within its runtime's life (every command's task ends before its
// runtime does).
class ContactLock {
public:
    class Guard {
    public:
        explicit Guard(ContactLock* lock) noexcept : lock_(lock) {}
        Guard(Guard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_) lock_->release();
        }

    private:
        ContactLock* lock_;
    };

    // Waits until the lock is this task's; the guard releases it.
    asio::awaitable<Guard> acquire();

private:
    void release();

    std::mutex mutex_;  // held only to look at the fields below
    bool held_ = false;
    struct Waiter {
        asio::any_io_executor executor;
        asio::any_completion_handler<void()> handler;
    };
    std::deque<Waiter> waiters_;
};

// One lock per identity key, created on first use and never removed, so a
// handle stays valid for the process's life.
struct ContactLockMap {
    std::mutex mutex;  // held only while looking a key up
    std::map<PublicKey, std::shared_ptr<ContactLock>> locks;
};
ContactLockMap& contact_lock_map();
std::shared_ptr<ContactLock> contact_lock(const PublicKey& identity_key);

}  // namespace velmora
