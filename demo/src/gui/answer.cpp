/*
 * Builds the browser interface's HTTP answers as plain values and supplies the text helpers its
 * handlers share. json_quote underlies every JSON body built here. json_answer wraps a ready body,
 * handled_error puts a quoted message into an error object, and send_failure_answer chooses
 * between the need_pcs answer and such an error. forbid_framing and protect_api_answer add headers
 * to an answer a handler has already built. The remaining helpers give fixed refusal texts and
 * read fields of text request bodies.
 */
#include "gui/answer.hpp"

#include <algorithm>
#include <limits>

#include "base/decimal.hpp"

namespace velmora {

namespace {
constexpr std::string_view kBufferFailure = "Failed to buffer the request body";
constexpr std::string_view kNotUtf8 = "Request body didn't contain valid UTF-8";
}  // namespace

std::string json_quote(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char ch : text) {
        // Read as unsigned so that bytes of 0x80 and up are not negative and fall through to be
        // copied.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0x0F]);
                } else {
                    // Bytes of multi-byte characters pass through unchanged.
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

HttpAnswer json_answer(std::string body) { return HttpAnswer{200, std::string(kJsonContentType), std::move(body), {}}; }

HttpAnswer handled_error(std::string_view text) {
    return HttpAnswer{400, std::string(kJsonContentType), "{\"error\":" + json_quote(text) + "}", {}};
}

HttpAnswer handled_error(const std::exception& failure) {
    HttpAnswer answer = handled_error(std::string_view(failure.what()));
    // Only the exception's own message is used; ProfileBusy turns into 503 and every other kind
    // stays 400.
    if (error_kind(failure) == ErrorKind::ProfileBusy) answer.status = 503;
    return answer;
}

HttpAnswer send_failure_answer(std::string_view error_text, ErrorKind kind, std::string_view contact) {
    // A missing prekey answers 200 rather than an error, so the page's success path sees need_pcs
    // along with the contact.
    if (kind == ErrorKind::NoPrekey)
        return json_answer("{\"need_pcs\":true,\"contact\":" + json_quote(contact) + "}");
    HttpAnswer answer = handled_error(error_text);
    if (kind == ErrorKind::ProfileBusy) answer.status = 503;
    return answer;
}

void forbid_framing(HttpAnswer& answer) {
    // A handler's own Content-Security-Policy is then the only one, matched by the exact spelling
    // of the header name.
    const bool has_policy = std::any_of(answer.headers.begin(), answer.headers.end(), [](const auto& header) {
        return header.first == "Content-Security-Policy";  // as our handlers write it
    });
    if (!has_policy) answer.headers.emplace_back("Content-Security-Policy", std::string(kFrameAncestorsNone));
    answer.headers.emplace_back("X-Frame-Options", std::string(kFrameOptionsDeny));
}

void protect_api_answer(HttpAnswer& answer, bool media) {
    // Adds a header only when none of that exact name is present, so a value the handler already
    // set wins.
    const auto add = [&](std::string_view name, std::string_view value) {
        const bool present = std::any_of(answer.headers.begin(), answer.headers.end(),
                                         [&](const auto& header) { return header.first == name; });
        if (!present) answer.headers.emplace_back(std::string(name), std::string(value));
    };
    add("X-Content-Type-Options", kNosniffValue);
    add("Referrer-Policy", kNoReferrer);
    add("Cache-Control", kNoStore);
    if (media) add("Cross-Origin-Resource-Policy", kSameOriginOnly);
}

HttpAnswer empty_answer(unsigned status) { return HttpAnswer{status, {}, {}, {}}; }

HttpAnswer body_refusal(unsigned status, std::string_view text) {
    return HttpAnswer{status, std::string(kPlainTextContentType), std::string(text), {}};
}

std::string body_too_long_text() { return body_unreadable_text("length limit exceeded"); }

std::string body_unreadable_text(std::string_view reason) {
    return std::string(kBufferFailure) + ": " + std::string(reason);
}

std::string body_not_utf8_text(const Utf8Error& error) {
    std::string where;
    // With error_len, a bad sequence of that length starts at valid_up_to; without it, the body
    // ended inside a sequence, as in "incomplete utf-8 byte sequence from index 12".
    if (error.error_len)
        where = "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
                std::to_string(error.valid_up_to);
    else
        where = "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
    return std::string(kNotUtf8) + ": " + where;
}

std::string_view trim_field(std::string_view text) { return trim_white_space(text); }

std::vector<std::string_view> split_fields(std::string_view body, size_t fields) {
    std::vector<std::string_view> out;
    // Zero fields gives no pieces at all, not even the whole body.
    if (fields == 0) return out;
    // The last slot is kept for the remainder: with 3 fields, "a\nb\nc\nd" gives a, b and "c\nd",
    // while "a\nb" gives only a and b.
    while (out.size() + 1 < fields) {
        const size_t lf = body.find('\n');
        if (lf == std::string_view::npos) break;
        out.push_back(body.substr(0, lf));
        body.remove_prefix(lf + 1);
    }
    out.push_back(body);
    return out;
}

uint64_t seconds_or_zero(std::string_view text) {
    // Unparsable text and "0" both give 0, so callers cannot tell the two apart.
    return parse_decimal(text, std::numeric_limits<uint64_t>::max()).value_or(0);
}

}  // namespace velmora
