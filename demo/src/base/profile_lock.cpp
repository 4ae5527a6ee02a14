#include "base/profile_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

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
    co_return ProfileLock(std::move(in_process), fd);
}

ProfileLock lock_profile_blocking() {
    AsyncMutex::Guard in_process = in_process_profile_mutex().acquire_blocking();
    const std::string path = profile_lock_path();
    FdCloser file{open_lock_file(path)};
    (void)take_flock(file.fd, path, true);
    const int fd = file.fd;
    file.fd = -1;
    return ProfileLock(std::move(in_process), fd);
}

}  // namespace velmora
