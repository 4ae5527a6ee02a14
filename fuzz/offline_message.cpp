// The plaintext of an offline message once its envelope has opened: an id
// text, 0x01, a kind byte and the body. Any bytes split: without 0x01, or with
// 0x01 as the last byte, the whole is a text with an empty id; otherwise the
// id (made valid UTF-8) ends at the first 0x01, the kind follows it and the
// body is the rest, a view into the very plaintext. Putting the parts back
// together gives the input; and every message made from an id without 0x01
// splits back into exactly its id, kind and body.
//
// Input: u8 id length, id, u8 kind, then the body; the whole input is also
// split as it is.
#include "fuzz_util.hpp"
#include "offline/offline_store.hpp"
#include "utf8.hpp"

namespace velmora::fuzz {

std::vector<Seed> seeds() {
    auto made = [](std::string_view id, uint8_t kind, std::string_view body) {
        ByteWriter w;
        w.u8(static_cast<uint8_t>(id.size())).bytes(id).u8(kind).bytes(body);
        return w.take();
    };
    return {{"text", made("1700000000-0", kOfflineKindText, "hello")},
            {"media_descriptor", made("1700000000-1", kOfflineKindMedia, std::string(101, 'd'))},
            {"id_with_separator_and_bad_utf8", made("a\x01\xC0", kOfflineKindText, "\x01\x01")},
            {"empty_body", made("", kOfflineKindText, "")}};
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

namespace {

bool within(ByteView part, ByteView whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_split(ByteView plaintext) {
    const OfflineMessageParts parts = split_offline_message(plaintext);
    FUZZ_CHECK(within(parts.body, plaintext));
    FUZZ_CHECK(is_valid_utf8(parts.id));
    const auto end = std::find(plaintext.begin(), plaintext.end(), kOfflineIdEnd);
    if (end == plaintext.end() || end + 1 == plaintext.end()) {
        FUZZ_CHECK(parts.id.empty() && parts.kind == kOfflineKindText && parts.body.size() == plaintext.size());
        return;
    }
    const ByteView raw_id(plaintext.data(), static_cast<size_t>(end - plaintext.begin()));
    FUZZ_CHECK(parts.id == to_valid_utf8(raw_id));
    FUZZ_CHECK(offline_message_plaintext(std::string_view(reinterpret_cast<const char*>(raw_id.data()), raw_id.size()),
                                         parts.kind, parts.body) == Bytes(plaintext.begin(), plaintext.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_split(ByteView(data, size));

    Input in(data, size);
    const Bytes id_bytes = in.bytes(in.u8());
    const uint8_t kind = in.u8();
    const Bytes body = in.rest();
    const std::string id(id_bytes.begin(), id_bytes.end());
    const Bytes message = offline_message_plaintext(id, kind, body);
    check_split(message);
    if (id.find(static_cast<char>(kOfflineIdEnd)) == std::string::npos) {
        const OfflineMessageParts parts = split_offline_message(message);
        FUZZ_CHECK(parts.id == to_valid_utf8(as_bytes(id)));
        FUZZ_CHECK(parts.kind == kind);
        FUZZ_CHECK(Bytes(parts.body.begin(), parts.body.end()) == body);
    }
    return 0;
}
