#include "offline/contact_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/profile_lock.hpp"

namespace velmora {

namespace {

// Histories use the bytes below 2^20; contacts spread over 2^39 bytes from 2^40.
constexpr uint64_t kContactBytesStart = uint64_t{1} << 40;
constexpr uint64_t kContactBytesSpan = uint64_t{1} << 39;

[[noreturn]] void lock_failed(const std::string& path, int err) {
    throw Error("cannot lock the profile's lock file " + path + ": " + os_error(err).what(), ErrorKind::Os, err);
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

// True when the byte was taken; false while another open file description
// holds it.
bool try_lock_byte(int fd, uint64_t offset, const std::string& path) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = 1;
    range.l_pid = 0;  // must be 0 for open-file-description locks
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return false;
        lock_failed(path, errno);
    }
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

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

uint64_t contact_lock_byte(const PublicKey& identity_key) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | identity_key[i];
    return kContactBytesStart + v % kContactBytesSpan;
}

ContactHold::ContactHold(ContactHold&& o) noexcept
    : mutex_(std::move(o.mutex_)), in_process_(std::move(o.in_process_)), fd_(o.fd_) {
    o.fd_ = -1;
}

ContactHold& ContactHold::operator=(ContactHold&& o) noexcept {
    if (this != &o) {
        reset();
        mutex_ = std::move(o.mutex_);
        in_process_ = std::move(o.in_process_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void ContactHold::reset() noexcept {
    // The byte goes first (closing the only descriptor of its open file
    // description releases it): the next task of this process finds it free.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_process_.reset();
    mutex_.reset();
}

asio::awaitable<ContactHold> hold_contact(const PublicKey& identity_key) {
    std::shared_ptr<ContactLock> mutex = contact_lock(identity_key);
    const uint64_t offset = contact_lock_byte(identity_key);
    // Bounded and said like every wait for a lock of the profile, and ended
    // when the task is cancelled.
    LockWait wait(LockFileRange{offset, 1});
    AsyncMutex::Guard in_process;
    while (!(in_process = co_await mutex->acquire_until(wait.next_check()))) wait.check();
    const std::string path = profile_lock_path();
    FdCloser file{open_lock_file(path)};
    wait.set_fd(file.fd);
    co_await wait_for_lock(wait, [&] { return try_lock_byte(file.fd, offset, path); });
    const int fd = file.fd;
    file.fd = -1;
    co_return ContactHold(std::move(mutex), std::move(in_process), fd);
}

}  // namespace velmora
