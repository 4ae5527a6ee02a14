// The process-wide contact locks: every offline send or poll for one contact
// holds that contact's lock for its whole run, relay traffic included, so two
// tasks never load, change and save one channel file at the same time (which
// could hand one chain key to two messages). Different contacts proceed in
// parallel.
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
