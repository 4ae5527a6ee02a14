// The text rules of the browser interface's handlers, over any text a page
// (or anything else that can reach the port) sends:
//  - json_quote: its output is always a JSON string literal that a strict
//    reference decoder (no raw control characters, only the escapes JSON
//    has, paired surrogates) reads back to the very input bytes; for UTF-8
//    input it is valid JSON text, which an independent parser (nlohmann)
//    reads back to the input too;
//  - split_fields: at most the number of fields asked for, joined with line
//    feeds they give the body back, views into the body, no line feed but in
//    the last field, and that only when all fields were used;
//  - trim_field: the text with only white space (the Unicode property)
//    removed at either end, none left at either end, a view into the text;
//  - seconds_or_zero: the number when the text is an optional "+" and
//    decimal digits of a value below 2^64, else 0.
//
// Input: u8 field count, then the text.
#include <nlohmann/json.hpp>

#include "fuzz_util.hpp"
#include "gui/answer.hpp"
#include "utf8.hpp"

namespace velmora::fuzz {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<uint32_t> read_u_escape(std::string_view s, size_t& i) {
    if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 2; k < 6; ++k) {
        const int h = hex_value(s[i + k]);
        if (h < 0) return std::nullopt;
        v = v << 4 | static_cast<uint32_t>(h);
    }
    i += 6;
    return v;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A JSON string literal by RFC 8259's grammar; bytes that need no escape are
// taken as they are.
std::optional<std::string> json_string_decode(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
    std::string out;
    for (size_t i = 1; i + 1 < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"') return std::nullopt;
        if (c != '\\') {
            out.push_back(s[i++]);
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;  // an escape needs its letter before the closing quote
        const char e = s[i + 1];
        const char* simple = nullptr;
        switch (e) {
            case '"': simple = "\""; break;
            case '\\': simple = "\\"; break;
            case '/': simple = "/"; break;
            case 'b': simple = "\b"; break;
            case 'f': simple = "\f"; break;
            case 'n': simple = "\n"; break;
            case 'r': simple = "\r"; break;
            case 't': simple = "\t"; break;
            case 'u': break;
            default: return std::nullopt;
        }
        if (simple) {
            out.push_back(*simple);
            i += 2;
            continue;
        }
        const auto high = read_u_escape(s.substr(0, s.size() - 1), i);
        if (!high || (*high >= 0xDC00 && *high <= 0xDFFF)) return std::nullopt;
        if (*high >= 0xD800 && *high <= 0xDBFF) {
            const auto low = read_u_escape(s.substr(0, s.size() - 1), i);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            append_utf8(out, 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00));
        } else {
            append_utf8(out, *high);
        }
    }
    return out;
}

void check_json_quote(std::string_view text) {
    const std::string quoted = json_quote(text);
    const auto decoded = json_string_decode(quoted);
    FUZZ_CHECK(decoded && *decoded == text);
    if (!is_valid_utf8(text)) return;
    FUZZ_CHECK(is_valid_utf8(quoted));
    try {
        const auto parsed = nlohmann::json::parse(quoted);
        FUZZ_CHECK(parsed.is_string() && parsed.get<std::string>() == text);
    } catch (const nlohmann::json::exception&) {
        FUZZ_CHECK(!"json_quote output refused by nlohmann::json");
    }
}

bool within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_split(std::string_view body, size_t fields) {
    const std::vector<std::string_view> parts = split_fields(body, fields);
    if (fields == 0) {
        FUZZ_CHECK(parts.empty());
        return;
    }
    FUZZ_CHECK(!parts.empty() && parts.size() <= fields);
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        FUZZ_CHECK(within(parts[i], body));
        if (i + 1 < parts.size() || parts.size() < fields) FUZZ_CHECK(parts[i].find('\n') == std::string_view::npos);
        if (i > 0) joined.push_back('\n');
        joined.append(parts[i]);
    }
    FUZZ_CHECK(joined == body);
}

// Every encoding of a White_Space code point; as UTF-8 they form a prefix
// code, and one found in text is a character of it.
const std::vector<std::string>& white_space_encodings() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        const uint32_t points[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001,
                                   0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                   0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
        for (uint32_t cp : points) {
            std::string s;
            append_utf8(s, cp);
            out.push_back(s);
        }
        return out;
    }();
    return all;
}

bool all_white_space(std::string_view s) {
    while (!s.empty()) {
        bool found = false;
        for (const std::string& w : white_space_encodings()) {
            if (s.starts_with(w)) {
                s.remove_prefix(w.size());
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

void check_trim(std::string_view text) {
    const std::string_view t = trim_field(text);
    FUZZ_CHECK(within(t, text) || t.empty());
    if (t.empty()) {
        FUZZ_CHECK(all_white_space(text));
        return;
    }
    const size_t start = static_cast<size_t>(t.data() - text.data());
    FUZZ_CHECK(all_white_space(text.substr(0, start)));
    FUZZ_CHECK(all_white_space(text.substr(start + t.size())));
    for (const std::string& w : white_space_encodings()) FUZZ_CHECK(!t.starts_with(w) && !t.ends_with(w));
}

void check_seconds(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    unsigned __int128 value = 0;
    bool number = !digits.empty();
    for (char c : digits) {
        if (c < '0' || c > '9') {
            number = false;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > std::numeric_limits<uint64_t>::max()) number = false;
        if (!number) break;
    }
    FUZZ_CHECK(seconds_or_zero(text) == (number ? static_cast<uint64_t>(value) : 0));
}

}  // namespace

std::vector<Seed> seeds() {
    auto make = [](uint8_t fields, std::string_view text) {
        ByteWriter w;
        w.u8(fields).bytes(text);
        return w.take();
    };
    return {{"fields_with_spaces", make(3, "  Alice \u3000\nhello\nworld\nmore\n")},
            {"controls_and_quotes", make(2, "a\"b\\c\x01\x1f\t\r\n\x7f/\xE2\x80\xA8")},
            {"bad_utf8", make(1, "\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80")},
            {"seconds_max", make(0, "+18446744073709551615")},
            {"seconds_over", make(0, "18446744073709551616")},
            {"only_white_space", make(4, "\xC2\x85\xC2\xA0 \t\xE1\x9A\x80")}};
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const size_t fields = in.u8() % 6;
    const Bytes rest = in.rest();
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    check_json_quote(text);
    check_split(text, fields);
    check_trim(text);
    check_seconds(text);
    return 0;
}
