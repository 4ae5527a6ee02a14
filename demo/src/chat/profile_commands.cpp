// The commands that show or change the profile's contacts and history without
// any network (`remove` deletes the offline channel too, under the contact's
// lock: it lives in offline/contact_removal). A store that cannot be read or
// opened, and a change that does not reach the disk, fail the command: nothing
// is taken for empty, and nothing is reported done that was not.
#include "base/commands.hpp"
#include "base/error.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "stores/stores.hpp"

namespace velmora {

void cmd_contacts() {
    const ContactMap map = load_contacts();
    const std::string profile = profile_name();
    if (map.empty()) {
        out_line("(no pinned contacts for profile '" + profile + "')");
        return;
    }
    out_line("pinned contacts (profile '" + profile + "'):");
    for (const auto& [name, contact] : map) {
        out_line("  " + name + "  ->  " + fingerprint_groups(contact.identity_key) + "  [" +
                 (contact.verified ? "✓ verified" : "pinned (unverified)") + "]");
    }
}

void cmd_history(const std::string& contact) {
    const History history = load_history(history_path(contact));
    if (history.entries.empty()) {
        out_line("(no message history with '" + contact + "' for profile '" + profile_name() + "')");
        return;
    }
    out_line("conversation with '" + contact + "' (" + std::to_string(history.entries.size()) + " message(s)):");
    for (const auto& e : history.entries) {
        // Sent on a root the contact never had: said as such.
        const bool undelivered = !e.from_peer && e.text.starts_with(kNeverDeliveredMark);
        const std::string text = undelivered ? e.text.substr(kNeverDeliveredMark.size()) : e.text;
        out_line("  [" + history_time_text(e.ts_ms) + "] " + (e.from_peer ? "peer" : "you") + "> " +
                 escape_controls(text) + (undelivered ? "  (never delivered)" : ""));
    }
}

void cmd_verify(const std::string& contact) {
    bool found = false;
    try {
        (void)update_contacts([&](ContactMap& map) {
            auto it = map.find(contact);
            if (it == map.end()) return false;
            it->second.verified = true;
            found = true;
            return true;  // rewritten also when it already was verified
        });
    } catch (const std::exception&) {
        rethrow_with_context("could not mark '" + contact + "' as verified");
    }
    if (!found) {
        out_line("no pinned contact named '" + contact + "' (run 'contacts' to list them).");
        return;
    }
    out_line("✓ contact '" + contact + "' marked as verified.");
}

}  // namespace velmora
