// The profile lock: one holder at a time across every process that uses the
// profile (the browser interface and commands may run side by side). It
// guards local state only, never the network: whoever reads a store, decides
// on what it read and writes it back holds this lock from the read to the
// write, and lets it go before asking a relay anything. Work that goes to a
// relay and back takes the lock again afterwards and re-reads what its
// decision rests on (identity, pin, root, the file it adds to): anything may
// have changed while the lock was let go. Local operations (verify, invites,
// removal) therefore never wait on the network.
//
// Within a process a task waits on an asynchronous mutex first, so at most
// one open file description of the lock file is ever waiting or held per
// process; across processes an flock on "velmora-<profile>-lock.bin" (a
// lock of the open file description: closing another descriptor of the same
// file elsewhere in the process does not drop it, as it would a POSIX
// record lock). The lock is not reentrant: a holder passes the guard down as
// proof instead of taking it again.
//
// The convention every store follows:
//  - A function that reads a store, decides and writes it back (or writes a
//    store whose contents others decide on) takes `const ProfileLock&` as its
//    first parameter: proof that its caller holds the lock. It never takes
//    the lock, so any holder may call it.
//  - A form without that parameter takes the lock itself and says so in its
//    comment ("takes the profile lock"). A holder must never call one: the
//    lock is not reentrant and the call would wait for ever. Coroutines use
//    the proof forms after `co_await lock_profile()`; the plain forms that
//    block (lock_profile_blocking) are for code outside any runtime, and
//    refuse to run on one of its worker threads.
//  - Order: a contact's lock (offline/contact_lock.hpp) first, then this one.
//    Never wait for a contact's lock while holding the profile lock. A
//    contact's lock, across processes too, is what offline work holds
//    across that contact's relay traffic (its deposits go in order); the
//    profile lock is taken under it for each local step and let go before
//    the next relay request.
//  - Once it is held, re-read what the decision rests on (own identity, the
//    contact's pin and root): what was read before waiting, or before the
//    last relay request, may be stale. Write nothing under a pin or an
//    identity that no longer stands.
//  - One exception: an identity rotation (rotate, rotate-check, and one
//    that offline work finishes after a stop half way) holds the lock
//    across its relay requests, as it moves every channel at once.
//  - No wait for a lock of the profile is endless or silent (LockWait below):
//    after a couple of seconds it says once, on standard error, which other
//    process it waits for; past its limit it fails with ErrorKind::ProfileBusy
//    before anything was changed. A task's wait ends as soon as the task is
//    cancelled (the page or the request that asked went away), so what it
//    was asked to do is never done for nobody afterwards.
//  - Histories are written often and briefly (a live chat appends every
//    line) and must not wait behind a rotation's relay traffic: each history
//    has a lock of its own across processes (lock_profile_byte below, one
//    byte of the same lock file), which a holder of the profile lock may
//    take too. Nobody waits for the profile lock while holding it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

// How long a wait for a lock of the profile goes on before it says so, and
// before it gives up: 2 and 60 seconds, or what the test seams
// VELMORA_TEST_LOCK_NOTICE_SECONDS and VELMORA_TEST_LOCK_WAIT_SECONDS name.
struct LockWaitLimits {
    std::chrono::steady_clock::duration notice;
    std::chrono::steady_clock::duration limit;
};
LockWaitLimits lock_wait_limits();

// The bytes of the lock file a record lock (F_OFD_SETLK) covers; a wait
// without one is for the flock of the whole file.
struct LockFileRange {
    uint64_t start = 0;
    uint64_t length = 1;
};

// Who holds a lock of the file open as `fd`, as far as /proc shows it: a
// process of another program first, else this very process; nothing when
// no holder can be seen (gone meanwhile, or another user's).
std::optional<pid_t> lock_file_holder(int fd, std::optional<LockFileRange> range);

// What a wait says once it has lasted a while, and the error it ends with,
// naming the holder when it is known.
std::string lock_wait_notice_text(std::optional<pid_t> holder);
std::string lock_wait_error_text(std::optional<pid_t> holder, std::chrono::steady_clock::duration waited);

// One wait for a lock of the profile, over all its steps (this process's
// own queue, then the lock file): its clock, its notice and its end. Any
// lock of the profile's lock file can be waited for through it; a lock of
// another file names that file's descriptor.
class LockWait {
public:
    using Clock = std::chrono::steady_clock;
    // Starts the clock. `fd` (the waiter's descriptor of the lock file, -1
    // while it has none) and `range` are where its holder is looked for.
    explicit LockWait(std::optional<LockFileRange> range = std::nullopt, int fd = -1);
    void set_fd(int fd) noexcept { fd_ = fd; }
    // When the wait must next look at the time: the notice, then the limit.
    Clock::time_point next_check() const noexcept;
    // Says the notice once it is due; past the limit throws the error
    // (ErrorKind::ProfileBusy).
    void check();

private:
    std::optional<pid_t> holder() const;

    std::optional<LockFileRange> range_;
    int fd_;
    Clock::time_point start_;
    LockWaitLimits limits_;
    bool said_ = false;
};

// Calls `try_take` (which tries a lock without waiting and says whether it
// got it) until it succeeds, sleeping briefly between tries, as `wait`
// allows. The asynchronous form keeps every worker thread free and ends
// when its task is cancelled (operation_aborted); the blocking one blocks
// the calling thread.
asio::awaitable<void> wait_for_lock(LockWait& wait, std::function<bool()> try_take);
void wait_for_lock_blocking(LockWait& wait, const std::function<bool()>& try_take);

// Takes byte `offset` of the profile's lock file with an open-file-description
// write lock, on a descriptor of its own, waiting as `wait` allows (its range
// is that byte); returns the descriptor, whose closing releases the byte.
// Throws when the lock file cannot be opened or locked. The asynchronous form
// ends when its task is cancelled; the blocking one blocks the calling thread.
asio::awaitable<int> take_profile_byte(LockWait& wait, uint64_t offset);
int take_profile_byte_blocking(LockWait& wait, uint64_t offset);

// Waits for the profile lock without blocking a worker thread: the process's
// own waiters queue in order, then the lock file is tried, and while another
// process holds it the task sleeps briefly between tries. The wait is
// bounded and said (LockWait) and ends when the task is cancelled. Throws
// when the lock file cannot be opened.
asio::awaitable<ProfileLock> lock_profile();

// The same for code that runs outside a runtime (synchronous commands):
// blocks the calling thread. Throws when called on a worker thread of a
// runtime (run_command_runtime), where blocking would hold up every task.
ProfileLock lock_profile_blocking();

// A lock on one byte of the profile's lock file, for a store written briefly
// and often (a history): an open-file-description lock (F_OFD_SETLKW), which
// other processes respect and which on Linux is independent of the flock of
// the profile lock, so taking it while holding the profile lock cannot wait
// on ourselves. It is tied to its own open file description, so two threads
// of one process exclude each other too. Blocks the calling thread, as long
// as LockWait allows: hold it only for a read and a write, never across
// network traffic.
class ProfileByteLock {
public:
    ProfileByteLock() noexcept = default;
    ProfileByteLock(ProfileByteLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    ProfileByteLock& operator=(ProfileByteLock&& o) noexcept;
    ProfileByteLock(const ProfileByteLock&) = delete;
    ProfileByteLock& operator=(const ProfileByteLock&) = delete;
    ~ProfileByteLock() { reset(); }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept;

private:
    friend ProfileByteLock lock_profile_byte(uint64_t offset);
    explicit ProfileByteLock(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};
// Byte 0 is never used; callers spread their stores over the bytes above.
ProfileByteLock lock_profile_byte(uint64_t offset);

// Marks the calling thread as a runtime worker for the life of the guard
// (run_command_runtime does this for its threads).
class RuntimeWorkerMark {
public:
    RuntimeWorkerMark() noexcept;
    ~RuntimeWorkerMark();
    RuntimeWorkerMark(const RuntimeWorkerMark&) = delete;
    RuntimeWorkerMark& operator=(const RuntimeWorkerMark&) = delete;
};
bool on_runtime_worker() noexcept;

}  // namespace velmora
