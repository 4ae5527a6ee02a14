#include "offline/contact_removal.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/commands.hpp"
#include "base/error.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "base/profile_lock.hpp"
#include "base/test_seam.hpp"
#include "offline/invite_answers.hpp"
#include "offline/offline_store.hpp"
#include "stores/media_store.hpp"
#include "stores/stores.hpp"

namespace velmora {

namespace {

std::optional<PublicKey> key_of(const ContactMap& map, const std::string& name) {
    const auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    return it->second.identity_key;
}

// Empty when the file is gone (or never was); else what went wrong, naming it.
std::string delete_file(std::string_view what, const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return cannot_delete_error(what, path, errno).what();
}

RemovalOutcome remove_locked(const ProfileLock& lock, const std::string& name, RemovalScope scope) {
    if (scope == RemovalScope::Everything) {
        // Before the history goes: nothing would lead to them afterwards.
        for (const HistoryViewEntry& entry : load_history_view(name))
            if (const auto id = media_marker_id(entry.text))
                if (auto failure = delete_file("media file", media_path(*id)); !failure.empty()) throw Error(failure);
        if (auto failure = delete_file("disappearing-message timer", disappear_path(name)); !failure.empty())
            throw Error(failure);
    }

    std::optional<PublicKey> key;
    bool shared = false;
    (void)update_contacts(lock, [&](ContactMap& map) {
        key = key_of(map, name);
        if (!key) return false;
        map.erase(name);
        shared = contact_name_for_key(map, *key).has_value();
        return true;
    });
    RemovalOutcome outcome;
    if (!key) return outcome;
    outcome.removed = true;
    // A stop here leaves the files below; the key's next pin removes them.
    test_kill_point("remove-unpinned");

    auto note = [&](std::string failure) {
        if (outcome.failure.empty()) outcome.failure = std::move(failure);
    };
    {
        const std::string path = history_path(name);
        // Under the file's lock, so an append in flight is not left half done.
        const HistoryLock history_held(path);
        note(delete_file("history file", path));
    }
    if (!shared) {
        // Another name for the same person still runs its chain in this file.
        try {
            const std::string own = compact_fingerprint(load_or_create_identity().public_key());
            // The channel and the files beside it (spool, skipped keys,
            // sent journal, spare prekeys): a re-added contact starts afresh.
            remove_offline_channel_files(lock, own, *key);
            forget_invite_answers(lock, *key);
        } catch (const std::exception& e) {
            note(e.what());
        }
    }
    return outcome;
}

}  // namespace

// A local operation: the profile lock alone, never the contact's lock, which
// offline work holds across the relay's traffic. A send or poll in flight
// finds the pin gone when it takes the profile lock again, and writes
// nothing more of the channel.
asio::awaitable<RemovalOutcome> remove_contact_and_files(std::string name, RemovalScope scope) {
    const ProfileLock lock = co_await lock_profile();
    co_return remove_locked(lock, name, scope);
}

RemovalOutcome remove_contact_and_files_blocking(const std::string& name, RemovalScope scope) {
    const ProfileLock lock = lock_profile_blocking();
    return remove_locked(lock, name, scope);
}

void cmd_remove(const std::string& contact) {
    RemovalOutcome outcome;
    try {
        outcome = remove_contact_and_files_blocking(contact, RemovalScope::Contact);
    } catch (const std::exception&) {
        rethrow_with_context("could not remove '" + contact + "'");
    }
    if (!outcome.removed) {
        out_line("no pinned contact named '" + contact + "'.");
        return;
    }
    if (!outcome.failure.empty()) throw Error("removed contact '" + contact + "', but " + outcome.failure);
    out_line("removed contact '" + contact + "' and its message history.");
}

}  // namespace velmora
