#include "offline/contact_lock.hpp"

namespace velmora {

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

}  // namespace velmora
