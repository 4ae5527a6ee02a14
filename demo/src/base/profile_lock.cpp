#include "base/profile_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/profile.hpp"

namespace velmora {

namespace {

AsyncMutex& in_process_profile_mutex() {
    static AsyncMutex mutex;
    return mutex;
}

thread_local int runtime_worker_depth = 0;

// The first holder of the process clears what killed writers left behind.
void after_first_hold() {
    static std::once_flag once;
    std::call_once(once, [] { remove_stale_temporary_files(); });
}

int open_lock_file(const std::string& path) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        const int err = errno;
        throw Error("cannot open the profile's lock file " + path + ": " + os_error(err).what(), ErrorKind::Os, err);
    }
}

// True when the lock was taken; false when another holds it (with `block`
// false). Throws for any other failure.
bool take_flock(int fd, const std::string& path, bool block) {
    for (;;) {
        if (::flock(fd, LOCK_EX | (block ? 0 : LOCK_NB)) == 0) return true;
        if (errno == EINTR) continue;
        if (!block && errno == EWOULDBLOCK) return false;
        const int err = errno;
        throw Error("cannot lock the profile's lock file " + path + ": " + os_error(err).what(), ErrorKind::Os, err);
    }
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

ProfileLock::ProfileLock(ProfileLock&& o) noexcept : in_process_(std::move(o.in_process_)), fd_(o.fd_) { o.fd_ = -1; }

ProfileLock& ProfileLock::operator=(ProfileLock&& o) noexcept {
    if (this != &o) {
        reset();
        in_process_ = std::move(o.in_process_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

ProfileLock::~ProfileLock() { reset(); }

void ProfileLock::reset() noexcept {
    // The file lock goes first: the next task of this process then finds it free.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_process_.reset();
}

std::string profile_lock_path() { return profile_file("lock"); }

asio::awaitable<ProfileLock> lock_profile() {
    AsyncMutex::Guard in_process = co_await in_process_profile_mutex().acquire();
    const std::string path = profile_lock_path();
    FdCloser file{open_lock_file(path)};
    // Another process's holder works for a while (relay requests, proof of
    // work): a short sleep between tries costs it nothing and keeps every
    // worker thread free.
    auto pause = std::chrono::milliseconds(1);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!take_flock(file.fd, path, false)) {
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
    const int fd = file.fd;
    file.fd = -1;
    ProfileLock lock(std::move(in_process), fd);
    after_first_hold();
    co_return lock;
}

ProfileLock lock_profile_blocking() {
    if (on_runtime_worker())
        throw Error("internal error: the profile lock was waited for by blocking a runtime worker thread");
    AsyncMutex::Guard in_process = in_process_profile_mutex().acquire_blocking();
    const std::string path = profile_lock_path();
    FdCloser file{open_lock_file(path)};
    (void)take_flock(file.fd, path, true);
    const int fd = file.fd;
    file.fd = -1;
    ProfileLock lock(std::move(in_process), fd);
    after_first_hold();
    return lock;
}

ProfileByteLock& ProfileByteLock::operator=(ProfileByteLock&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void ProfileByteLock::reset() noexcept {
    // Closing the only descriptor of its open file description releases the lock.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ProfileByteLock lock_profile_byte(uint64_t offset) {
    const std::string path = profile_lock_path();
    FdCloser file{open_lock_file(path)};
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = 1;
    range.l_pid = 0;  // must be 0 for open-file-description locks
    while (::fcntl(file.fd, F_OFD_SETLKW, &range) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        throw Error("cannot lock the profile's lock file " + path + ": " + os_error(err).what(), ErrorKind::Os, err);
    }
    const int fd = file.fd;
    file.fd = -1;
    return ProfileByteLock(fd);
}

RuntimeWorkerMark::RuntimeWorkerMark() noexcept { ++runtime_worker_depth; }
RuntimeWorkerMark::~RuntimeWorkerMark() { --runtime_worker_depth; }
bool on_runtime_worker() noexcept { return runtime_worker_depth > 0; }

}  // namespace velmora
