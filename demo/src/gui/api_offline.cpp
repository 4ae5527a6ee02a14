/*
 * Handles the store-and-forward JSON endpoints, and each handler first reads the relay from the
 * environment, answering with a handled error when none is set. Send splits the body into contact,
 * flag and text, hands them to offline_send_and_record, and turns any exception into a failure
 * answer built after the catch block. Poll fetches what waits, checks answers against the same
 * endpoint, and folds messages, notices and errors into one JSON object.
 */
#include "gui/api_offline.hpp"

#include <cstdlib>
#include <exception>
#include <vector>

#include "offline/invite_answers.hpp"
#include "offline/offline_client.hpp"
#include "utf8.hpp"

namespace velmora {

namespace {
constexpr std::string_view kNoRelay = "no relay configured";
constexpr std::string_view kNeedContactAndMessage = "need a contact and a message";
constexpr size_t kSendFields = 3;
}  // namespace

std::string warnings_field(const std::vector<std::string>& warnings) {
    if (warnings.empty()) return {};
    std::string items;
    for (const std::string& w : warnings) {
        // A comma only between items, so the warnings "a" and "b" give "a","b".
        if (!items.empty()) items.push_back(',');
        items += json_quote(w);
    }
    return ",\"warnings\":[" + items + "]";
}

HttpAnswer sent_answer(const OfflineSendResult& sent) {
    return json_answer("{\"id\":" + json_quote(sent.id) + ",\"delivered\":" + std::to_string(sent.delivered) +
                       warnings_field(sent.warnings) + "}");
}

std::optional<std::string> configured_relay() {
    const char* v = std::getenv("VELMORA_RELAY");
    // Unset, empty and non-UTF-8 values all count as no relay, so the caller answers "no relay
    // configured".
    if (v == nullptr || *v == '\0' || !is_valid_utf8(std::string_view(v))) return std::nullopt;
    return std::string(v);
}

OfflineSendFields parse_offline_send_body(std::string_view body) {
    const std::vector<std::string_view> pieces = split_fields(body, kSendFields);
    OfflineSendFields fields;
    fields.contact = trim_field(pieces[0]);
    // Only a trimmed "1" sets force; "0", "yes" or a missing line gives a normal send.
    fields.force = pieces.size() > 1 && trim_field(pieces[1]) == "1";
    // Without a second line feed the text stays absent, which the send rejects as it does an empty
    // text.
    if (pieces.size() > 2) fields.text = pieces[2];
    return fields;
}

asio::awaitable<HttpAnswer> api_offline_send(std::string body) {
    const auto relay = configured_relay();
    if (!relay) co_return handled_error(kNoRelay);
    const OfflineSendFields fields = parse_offline_send_body(body);
    // A text of blanks or line feeds is a message; only an empty one is not.
    if (fields.contact.empty() || !fields.text || fields.text->empty()) co_return handled_error(kNeedContactAndMessage);
    // An owned copy, used both for the send and for the failure answer after the catch.
    const std::string contact(fields.contact);
    std::string failure;
    ErrorKind failure_kind = ErrorKind::Other;
    try {
        const OfflineSendResult sent =
            co_await offline_send_and_record(*relay, contact, std::string(*fields.text), fields.force);
        co_return sent_answer(sent);
    } catch (const std::exception& e) {
        // Kept with its kind so the failure answer is built once the handler has ended.
        failure = e.what();
        failure_kind = error_kind(e);
    }
    co_return send_failure_answer(failure, failure_kind, contact);
}

asio::awaitable<HttpAnswer> api_offline_poll() {
    const auto relay = configured_relay();
    if (!relay) co_return handled_error(kNoRelay);
    OfflinePollResult polled;
    try {
        // The relay's settings, read once for the whole poll.
        const RelayEndpoint endpoint = relay_endpoint_from_env(*relay);
        polled = co_await offline_poll(endpoint);
        std::vector<std::string> lost;
        // Texts for messages given up are appended to the notices and so go out under "warnings".
        co_await check_answers_after_poll(endpoint, polled, lost);
        for (std::string& text : lost) polled.notices.push_back(std::move(text));
    } catch (const std::exception& e) {
        co_return handled_error(e);
    }
    std::string items;
    for (const PolledMessage& m : polled.messages) {
        if (!items.empty()) items.push_back(',');
        items += "{\"contact\":" + json_quote(m.contact) + ",\"id\":" + json_quote(m.id) +
                 ",\"text\":" + json_quote(m.text) + "}";
    }
    // What the poll could not do comes with what it received, still 200:
    // the messages are recorded already and the page must show them.
    std::string error;
    // Errors are joined with "; ", so "a" and "b" give "a; b".
    for (const std::string& e : polled.errors) error += (error.empty() ? "" : "; ") + e;
    const std::string error_field = error.empty() ? "" : ",\"error\":" + json_quote(error);
    // With nothing received and nothing wrong this is just {"messages":[]}.
    co_return json_answer("{\"messages\":[" + items + "]" + warnings_field(polled.notices) + error_field + "}");
}

}  // namespace velmora
