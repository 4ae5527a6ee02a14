#include "offline/contact_lock.hpp"

#include <unistd.h>

#include "base/profile_lock.hpp"

namespace velmora {

namespace {

// Histories use the bytes below 2^20; contacts spread over 2^39 bytes from 2^40.
constexpr uint64_t kContactBytesStart = uint64_t{1} << 40;
constexpr uint64_t kContactBytesSpan = uint64_t{1} << 39;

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
    const int fd = co_await take_profile_byte(wait, offset);
    co_return ContactHold(std::move(mutex), std::move(in_process), fd);
}

}  // namespace velmora
