// The contact locks: one contact's offline work (its deposits above all)
// goes one operation at a time, across every process of the profile, while
// other contacts and every local operation go on.
//
// An offline send or a poll holds its contact's lock across that contact's
// relay traffic, so one contact's envelopes reach the relay in the order
// they were sealed, and the contact's files beside the channel (spool, spare
// prekeys) have one network-side user at a time. The profile lock
// (base/profile_lock.hpp) is taken after it, only for the reads and writes
// of local state between relay requests, and never held while waiting for
// a contact's lock.
//
// Within a process a task waits on the contact's asynchronous mutex first;
// across processes on an open-file-description lock of one byte of the
// profile's lock file, placed by the contact's key far above the bytes the
// histories use, so a contact's lock never waits on a history's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "identity.hpp"

namespace velmora {

namespace asio = boost::asio;

using ContactLock = AsyncMutex;

// One in-process mutex per identity key, created on first use and never
// removed, so a handle stays valid for the process's life.
struct ContactLockMap {
    std::mutex mutex;  // held only while looking a key up
    std::map<PublicKey, std::shared_ptr<ContactLock>> locks;
};
ContactLockMap& contact_lock_map();
std::shared_ptr<ContactLock> contact_lock(const PublicKey& identity_key);

// The byte of the profile's lock file that stands for a contact.
uint64_t contact_lock_byte(const PublicKey& identity_key);

// A contact's lock held in this process and across processes; released by
// reset() or the destructor.
class ContactHold {
public:
    ContactHold() noexcept = default;
    ContactHold(ContactHold&& o) noexcept;
    ContactHold& operator=(ContactHold&& o) noexcept;
    ContactHold(const ContactHold&) = delete;
    ContactHold& operator=(const ContactHold&) = delete;
    ~ContactHold() { reset(); }

    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept;

private:
    friend asio::awaitable<ContactHold> hold_contact(const PublicKey& identity_key);
    ContactHold(std::shared_ptr<ContactLock> mutex, AsyncMutex::Guard in_process, int fd) noexcept
        : mutex_(std::move(mutex)), in_process_(std::move(in_process)), fd_(fd) {}

    std::shared_ptr<ContactLock> mutex_;  // keeps the guard's mutex alive
    AsyncMutex::Guard in_process_;
    int fd_ = -1;
};

// Waits for the contact's lock without blocking a worker thread: the
// process's own tasks queue on the mutex, then the byte is tried, and while
// another process holds it the task sleeps briefly between tries. The wait
// is bounded and said like the profile lock's (LockWait), and ends when the
// task is cancelled. Never call it while holding the profile lock. Throws
// when the lock file cannot be opened or locked.
asio::awaitable<ContactHold> hold_contact(const PublicKey& identity_key);

}  // namespace velmora
