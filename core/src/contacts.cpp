#include "contacts.hpp"

#include <algorithm>

namespace velmora {

namespace {

constexpr uint8_t kFlagSet = 1;
constexpr uint8_t kFlagClear = 0;
// Identity key, verified byte, has_root byte: what every record holds after its name.
constexpr size_t kRecordFixedSize = kContactKeySize + 2;

struct Utf8Step {
    size_t length;  // bytes consumed: the whole sequence, or its maximal ill-formed subpart
    bool valid;
};

// One step of a strict UTF-8 decoder over text[i..]; the ranges are those of
// the well-formed byte sequences table of the Unicode standard, which shuts
// out overlong forms (C0, C1, E0 80..9F, F0 80..8F), surrogates (ED A0..BF)
// and code points above U+10FFFF (F4 90.., F5..FF).
Utf8Step utf8_step(ByteView text, size_t i) noexcept {
    const uint8_t lead = text[i];
    if (lead < 0x80) return {1, true};
    size_t continuation = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    for (size_t k = 1; k <= continuation; ++k) {
        if (i + k >= text.size()) return {k, false};
        const uint8_t b = text[i + k];
        if (b < lo || b > hi) return {k, false};
        lo = 0x80;
        hi = 0xBF;
    }
    return {continuation + 1, true};
}

// The length a lead byte announces (1 for bytes that cannot lead).
size_t utf8_lead_length(uint8_t lead) noexcept {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// The code point of one well-formed sequence.
char32_t decode_valid(ByteView seq) noexcept {
    if (seq.size() == 1) return seq[0];
    char32_t c = seq[0] & (0x7F >> seq.size());
    for (size_t k = 1; k < seq.size(); ++k) c = (c << 6) | (seq[k] & 0x3F);
    return c;
}

bool encodable_name(std::string_view name) noexcept {
    return name.size() <= kMaxContactNameSize && is_valid_utf8(name);
}

}  // namespace

bool is_valid_utf8(ByteView text) noexcept {
    for (size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::string to_valid_utf8(ByteView text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (step.valid)
            out.append(reinterpret_cast<const char*>(text.data() + i), step.length);
        else
            out.append(kReplacement);
        i += step.length;
    }
    return out;
}

std::optional<Utf8Error> first_utf8_error(ByteView text) noexcept {
    for (size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (!step.valid) {
            // The step stops either at a byte that cannot continue the
            // sequence or at the end of the text; only the latter is a
            // sequence that more input could still complete.
            const bool truncated = i + step.length >= text.size() && utf8_lead_length(text[i]) > step.length;
            return Utf8Error{i, truncated ? std::nullopt : std::optional<size_t>(step.length)};
        }
        i += step.length;
    }
    return std::nullopt;
}

bool is_unicode_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
    const ByteView bytes = as_bytes(text);
    size_t start = text.size();
    size_t end = 0;  // one past the last character that is not white space
    for (size_t i = 0; i < bytes.size();) {
        const Utf8Step step = utf8_step(bytes, i);
        const bool space = step.valid && is_unicode_white_space(decode_valid(bytes.subspan(i, step.length)));
        if (!space) {
            if (start == text.size()) start = i;
            end = i + step.length;
        }
        i += step.length;
    }
    if (start == text.size()) return text.substr(text.size());
    return text.substr(start, end - start);
}

std::optional<PinResult> pin_contact(ContactMap& map, std::string_view name, Key32 identity_key) {
    if (!encodable_name(name)) return std::nullopt;
    auto it = map.find(std::string(name));
    if (it == map.end()) {
        Contact c;
        std::copy(identity_key.begin(), identity_key.end(), c.identity_key.begin());
        map.emplace(std::string(name), std::move(c));
        return PinResult{PinResult::Kind::New, {}};
    }
    if (std::equal(identity_key.begin(), identity_key.end(), it->second.identity_key.begin()))
        return PinResult{PinResult::Kind::Known, {}};
    return PinResult{PinResult::Kind::Changed, it->second.identity_key};
}

bool remove_contact(ContactMap& map, std::string_view name) {
    auto it = map.find(std::string(name));
    if (it == map.end()) return false;
    map.erase(it);
    return true;
}

SecretBytes encode_contacts(const ContactMap& map) {
    // Reserve the whole size up front so no reallocation leaves copies of the
    // roots behind in freed memory.
    size_t total = 1;
    for (const auto& [name, c] : map)
        if (encodable_name(name)) total += 2 + name.size() + kRecordFixedSize + (c.has_root ? kPairwiseRootSize : 0);
    ByteWriter w(total);
    w.u8(kContactsVersion);
    for (const auto& [name, c] : map) {
        if (!encodable_name(name)) continue;
        w.u16(static_cast<uint16_t>(name.size()));
        w.bytes(name);
        w.bytes(c.identity_key);
        w.u8(c.verified ? kFlagSet : kFlagClear);
        if (c.has_root) {
            w.u8(kFlagSet);
            w.bytes(c.pairwise_root.span());
        } else {
            w.u8(kFlagClear);
        }
    }
    return SecretBytes(w.take());
}

std::optional<ContactMap> parse_contacts(ByteView plaintext) {
    ByteReader r(plaintext);
    auto version = r.u8();
    if (!version || *version != kContactsVersion) return std::nullopt;
    ContactMap map;
    while (r.remaining() > 0) {
        auto name_len = r.u16();
        if (!name_len) return std::nullopt;
        auto name = r.take(*name_len);
        auto key = r.array<kContactKeySize>();
        auto verified = r.u8();
        auto has_root = r.u8();
        if (!name || !key || !verified || !has_root) return std::nullopt;
        if (!is_valid_utf8(*name)) return std::nullopt;
        if (*verified > kFlagSet || *has_root > kFlagSet) return std::nullopt;
        Contact c;
        c.verified = *verified == kFlagSet;
        c.has_root = *has_root == kFlagSet;
        c.identity_key = *key;
        if (c.has_root) {
            auto root = r.take(kPairwiseRootSize);
            if (!root) return std::nullopt;
            std::copy(root->begin(), root->end(), c.pairwise_root.data());
        }
        // A repeated name keeps its later record.
        map.insert_or_assign(std::string(reinterpret_cast<const char*>(name->data()), name->size()),
                             std::move(c));
    }
    if (!r.expect_end()) return std::nullopt;
    return map;
}

Bytes seal_contacts(const ContactMap& map, Key32 device_key) {
    SecretBytes plaintext = encode_contacts(map);
    return seal_at_rest(device_key, as_bytes(kContactsLabel), plaintext.get());
}

std::optional<ContactMap> open_contacts(Key32 device_key, ByteView blob) {
    auto opened = open_at_rest(device_key, as_bytes(kContactsLabel), blob);
    if (!opened) return std::nullopt;
    SecretBytes plaintext(std::move(*opened));
    return parse_contacts(plaintext.get());
}

}  // namespace velmora
