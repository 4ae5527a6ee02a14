// The process-wide contact locks: an offline send for one contact holds that
// contact's lock for its whole run, relay traffic included, and takes the
// profile lock (base/profile_lock.hpp) after it, which is what keeps every
// other task and process out of the channel file (two writers could hand
// one chain key to two messages). Operations over every contact (a poll, a
// rotation) hold the profile lock alone and never wait for a contact's lock
// while holding it.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "base/async_mutex.hpp"
#include "identity.hpp"

namespace velmora {

namespace asio = boost::asio;

using ContactLock = AsyncMutex;

// One lock per identity key, created on first use and never removed, so a
// handle stays valid for the process's life.
struct ContactLockMap {
    std::mutex mutex;  // held only while looking a key up
    std::map<PublicKey, std::shared_ptr<ContactLock>> locks;
};
ContactLockMap& contact_lock_map();
std::shared_ptr<ContactLock> contact_lock(const PublicKey& identity_key);

}  // namespace velmora
