#include "gui/api_profile.hpp"

#include <cstdlib>

#include "derive.hpp"
#include "base/error.hpp"
#include "offline/contact_removal.hpp"
#include "stores/media_store.hpp"
#include "base/profile.hpp"
#include "stores/stores.hpp"

namespace velmora {

namespace {

constexpr std::string_view kNeedContact = "need a contact";
constexpr std::string_view kUnknownContact = "unknown contact";
constexpr std::string_view kNoSharedKey = "no shared key with this contact yet";

const char* bool_text(bool b) { return b ? "true" : "false"; }

// An environment variable's value when it is set and UTF-8; "" otherwise.
std::string env_text_or_empty(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(std::string_view(v))) return "";
    return v;
}

}  // namespace

HttpAnswer api_whoami() {
    const Identity id = load_or_create_identity();
    return json_answer("{\"profile\":" + json_quote(profile_name()) +
                       ",\"identity\":" + json_quote(fingerprint_groups(id.public_key())) + "}");
}

HttpAnswer api_config() { return json_answer("{\"relay\":" + json_quote(env_text_or_empty("VELMORA_RELAY")) + "}"); }

HttpAnswer api_contacts() {
    const ContactMap map = load_contacts();
    std::string items;
    for (const auto& [name, contact] : map) {
        if (!items.empty()) items.push_back(',');
        items += "{\"name\":" + json_quote(name) + ",\"fp\":" + json_quote(fingerprint_groups(contact.identity_key)) +
                 ",\"verified\":" + bool_text(contact.verified) + ",\"ready\":" + bool_text(contact.has_root) + "}";
    }
    return json_answer("{\"contacts\":[" + items + "]}");
}

HttpAnswer api_sas(std::string_view body) {
    const std::string_view name = trim_field(body);
    if (name.empty()) return handled_error(kNeedContact);
    const ContactMap map = load_contacts();
    const auto it = map.find(std::string(name));
    if (it == map.end() || !it->second.has_root) return handled_error(kNoSharedKey);
    return json_answer("{\"sas\":" + json_quote(safety_emoji(it->second.pairwise_root.span())) +
                       ",\"verified\":" + bool_text(it->second.verified) + "}");
}

asio::awaitable<HttpAnswer> api_verify(std::string body) {
    const std::string name(trim_field(body));
    if (name.empty()) co_return handled_error(kNeedContact);
    bool found = false;
    const ProfileLock held = co_await lock_profile();
    // A contacts file that does not open, or a change that cannot be saved,
    // is the request's error: nothing is reported done that was not.
    (void)update_contacts(held, [&](ContactMap& map) {
        const auto it = map.find(name);
        if (it == map.end()) return false;
        it->second.verified = true;
        found = true;
        return true;  // written also when it was verified already
    });
    if (!found) co_return handled_error(kUnknownContact);
    co_return json_answer("{\"verified\":true}");
}

boost::asio::awaitable<HttpAnswer> api_contact_remove(std::string body) {
    const std::string name(trim_field(body));
    if (name.empty()) co_return handled_error(kNeedContact);
    // A contacts file that does not open, a change that cannot be saved, or a
    // file that cannot be deleted is the request's error: nothing is
    // reported done that was not.
    const RemovalOutcome outcome = co_await remove_contact_and_files(name, RemovalScope::Everything);
    if (!outcome.removed) co_return handled_error(kUnknownContact);
    // Gone, but a file beside it stayed: said with the removal, as the
    // command line says it, so the page does not report it as kept.
    if (!outcome.failure.empty())
        co_return handled_error("removed contact '" + name + "', but " + outcome.failure);
    co_return json_answer("{\"removed\":true}");
}

HttpAnswer api_history(std::string_view body) {
    const std::string_view name = trim_field(body);
    if (name.empty()) return handled_error(kNeedContact);
    purge_expired(name);
    std::string items;
    for (const HistoryViewEntry& entry : load_history_view(name)) {
        if (!items.empty()) items.push_back(',');
        items += "{\"sent\":" + std::string(bool_text(entry.from_me)) + ",\"ts\":" + std::to_string(entry.ts) +
                 ",\"text\":" + json_quote(entry.text) + (entry.undelivered ? ",\"undelivered\":true}" : "}");
    }
    return json_answer("{\"messages\":[" + items + "]}");
}

HttpAnswer api_disappear_get(std::string_view body) {
    const std::string_view name = trim_field(body);
    if (name.empty()) return handled_error(kNeedContact);
    return json_answer("{\"ttl\":" + std::to_string(disappear_timer(name)) + "}");
}

HttpAnswer api_disappear_set(std::string_view body) {
    const auto fields = split_fields(body, 2);
    const std::string_view name = trim_field(fields[0]);
    const uint64_t seconds = fields.size() > 1 ? seconds_or_zero(trim_field(fields[1])) : 0;
    if (name.empty()) return handled_error(kNeedContact);
    try {
        set_disappear_timer(name, seconds);
    } catch (const std::exception& e) {
        return handled_error(e);
    }
    purge_expired(name);  // a shorter timer takes effect at once
    return json_answer("{\"ttl\":" + std::to_string(seconds) + "}");
}

}  // namespace velmora
