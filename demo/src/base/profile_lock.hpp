// The profile lock: one holder at a time across every process that uses the
// profile (the browser interface and commands may run side by side). Whoever
// reads a store, decides on what it read and writes it back holds this lock
// from the read to the write, relay traffic between included, and re-reads
// what its decision rests on (identity, pin, root) once it holds it.
//
// Within a process a task waits on an asynchronous mutex first, so at most
// one open file description of the lock file is ever waiting or held per
// process; across processes an flock on "velmora-<profile>-lock.bin" (a
// lock of the open file description: closing another descriptor of the same
// file elsewhere in the process does not drop it, as it would a POSIX
// record lock). The lock is not reentrant: a holder passes the guard down as
// proof instead of taking it again.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"

namespace velmora {

namespace asio = boost::asio;

class ProfileLock {
public:
    ProfileLock() noexcept = default;
    ProfileLock(ProfileLock&& o) noexcept;
    ProfileLock& operator=(ProfileLock&& o) noexcept;
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;
    ~ProfileLock();

    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Releases early (the destructor does otherwise).
    void reset() noexcept;

private:
    friend asio::awaitable<ProfileLock> lock_profile();
    friend ProfileLock lock_profile_blocking();
    ProfileLock(AsyncMutex::Guard in_process, int fd) noexcept : in_process_(std::move(in_process)), fd_(fd) {}

    AsyncMutex::Guard in_process_;
    int fd_ = -1;
};

// The lock file's path for the current profile.
std::string profile_lock_path();

// Waits for the profile lock without blocking a worker thread: the process's
// own waiters queue in order, then the lock file is tried, and while another
// process holds it the task sleeps briefly between tries. Throws when the
// lock file cannot be opened.
asio::awaitable<ProfileLock> lock_profile();

// The same for code that runs outside a runtime (synchronous commands):
// blocks the calling thread. Never call it on a runtime's worker thread.
ProfileLock lock_profile_blocking();

}  // namespace velmora
