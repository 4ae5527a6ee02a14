// The commands that show or change the profile's contacts and history without
// any network. None of them fails: an unreadable store counts as empty, and a
// failed write or delete is ignored.
#include <unistd.h>

#include <cstdio>

#include "commands.hpp"
#include "error.hpp"
#include "output.hpp"
#include "profile.hpp"
#include "stores.hpp"

namespace velmora {
namespace {

// Stored texts can come from a peer: control characters (C0 but tab, DEL, C1)
// are shown as \u00XX so a text can neither forge lines nor drive the terminal.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned code) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", code);
        out += buf;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            escape(c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            escape(static_cast<unsigned char>(text[i + 1]));  // U+0080..U+009F is C2 80..C2 9F
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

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
        out_line("  [" + history_time_text(e.ts_ms) + "] " + (e.from_peer ? "peer" : "you") + "> " + printable(e.text));
    }
}

void cmd_verify(const std::string& contact) {
    bool found = false;
    try {
        update_contacts([&](ContactMap& map) {
            auto it = map.find(contact);
            if (it == map.end()) return false;
            it->second.verified = true;
            found = true;
            return true;  // rewritten also when it already was verified
        });
    } catch (const Error&) {
        // An unreadable contacts file holds no contact we could mark; it is
        // left as it is.
    }
    if (!found) {
        out_line("no pinned contact named '" + contact + "' (run 'contacts' to list them).");
        return;
    }
    out_line("✓ contact '" + contact + "' marked as verified.");
}

void cmd_remove(const std::string& contact) {
    bool removed = false;
    try {
        update_contacts([&](ContactMap& map) {
            removed = remove_contact(map, contact);
            return removed;
        });
    } catch (const Error&) {
        // As in cmd_verify: nothing readable to remove from.
    }
    if (!removed) {
        out_line("no pinned contact named '" + contact + "'.");
        return;
    }
    ::unlink(history_path(contact).c_str());
    out_line("removed contact '" + contact + "' and its message history.");
}

}  // namespace velmora
