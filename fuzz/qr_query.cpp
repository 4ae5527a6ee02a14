// The query of the QR route (GET /api/invite/qr?d=<hex>), over any text:
// qr_data_param finds the value of the first piece (split at '&') that
// begins "d=", and only when it is 1 to 8192 ASCII hex digits; later pieces,
// another "d=" included, are never looked at; the value is a view into the
// query. The route answers the symbol of that value as an SVG, or 400:
// "bad qr data" without a value, "could not encode QR" only for a value
// too long for any symbol (every value up to 2,688 digits fits).
//
// Input: u8 mode, then
//   0 (query): the query;
//   1 (built): u8 pieces before, u16 value length, u8 digit choice, u8
//     flags (bit 0: a bad character in the value, bit 1: a second "d="
//     after it), then filler bytes: a query with the value in a known place.
#include <algorithm>

#include "fuzz_util.hpp"
#include "gui/api_invite.hpp"

namespace velmora::fuzz {
namespace {

constexpr size_t kAlwaysFits = 2688;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string_view> reference(std::string_view query) {
    size_t start = 0;
    for (;;) {
        const size_t amp = query.find('&', start);
        const std::string_view piece =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (piece.size() >= 2 && piece[0] == 'd' && piece[1] == '=') {
            const std::string_view value = piece.substr(2);
            if (value.empty() || value.size() > kMaxQrDataSize) return std::nullopt;
            for (const char c : value)
                if (!is_hex(c)) return std::nullopt;
            return value;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        start = amp + 1;
    }
}

void check_query(std::string_view query, bool answer_too) {
    const auto got = qr_data_param(query);
    const auto want = reference(query);
    FUZZ_CHECK(got.has_value() == want.has_value());
    if (got) {
        FUZZ_CHECK(got->data() == want->data() && got->size() == want->size());
    }
    if (!answer_too) return;
    const HttpAnswer a = api_invite_qr(query);
    if (!got) {
        FUZZ_CHECK(a.status == 400 && a.body == "bad qr data");
    } else if (a.status == 200) {
        FUZZ_CHECK(a.content_type == kSvgContentType && a.body.starts_with("<?xml") && a.body.ends_with("</svg>"));
    } else {
        FUZZ_CHECK(a.status == 400 && a.body == "could not encode QR" && got->size() > kAlwaysFits);
    }
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto query = [&](std::string name, std::string_view q) {
        ByteWriter w;
        w.u8(0).bytes(as_bytes(q));
        out.push_back({std::move(name), w.take()});
    };
    query("plain", "d=0a1B");
    query("after_other_pieces", "x=1&&d=ff&d=zz");
    query("first_d_is_bad", "d=fg&d=00");
    query("empty_value", "d=");
    query("no_d", "dd=00&D=00");
    query("longest", "d=" + std::string(kMaxQrDataSize, 'a'));
    query("one_too_long", "d=" + std::string(kMaxQrDataSize + 1, 'a'));
    ByteWriter w;
    w.u8(1).u8(2).u16(2688).u8(3).u8(2).bytes(as_bytes(std::string_view("junk&more")));
    out.push_back({"built_fits", w.take()});
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    if (in.u8() % 2 == 0) {
        const Bytes rest = in.rest();
        const std::string_view q(reinterpret_cast<const char*>(rest.data()), rest.size());
        // Encoding a long value costs a symbol; short ones are answered too.
        check_query(q, q.size() <= 300);
        return 0;
    }
    // A query with the value in a known place, whatever surrounds it.
    static constexpr char kDigits[] = "0123456789abcdefABCDEF";
    const uint8_t before = in.u8() % 4;
    const size_t length = in.u16() % (kMaxQrDataSize + 2);
    const uint8_t digit = in.u8();
    const uint8_t flags = in.u8();
    const Bytes filler = in.rest();
    std::string q;
    for (uint8_t i = 0; i < before; ++i) {
        // Pieces that are not the data piece: never starting "d=".
        std::string piece(reinterpret_cast<const char*>(filler.data()), std::min<size_t>(filler.size(), i + 1u));
        std::replace(piece.begin(), piece.end(), '&', '_');
        if (piece.starts_with("d=")) piece[0] = 'e';
        q += piece + "&";
    }
    std::string value;
    for (size_t i = 0; i < length; ++i) value += kDigits[(digit + i) % (sizeof kDigits - 1)];
    const bool bad = (flags & 1) != 0 && !value.empty();
    if (bad) value[value.size() / 2] = 'g';
    q += "d=" + value;
    if (flags & 2) q += "&d=00";
    const auto got = qr_data_param(q);
    const bool valid = !bad && length >= 1 && length <= kMaxQrDataSize;
    FUZZ_CHECK(got.has_value() == valid);
    if (got) FUZZ_CHECK(*got == value);
    // Symbols cost time: the short values, and the boundaries.
    check_query(q, length <= 64 || length == kAlwaysFits || length == kMaxQrDataSize);
    return 0;
}
