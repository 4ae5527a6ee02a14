// What a page sends to the media routes:
//  - the upload frame (parse_media_upload_frame): over any body, the reading
//    a reference parser of the layout gives (u16 name length, name, force
//    byte, u8 type length, type, then at least one media byte; name and type
//    UTF-8), the views pointing into the body; and a frame built from parts
//    reads back to those parts;
//  - the media id's percent decoding (percent_decode_segment): "%XY" with two
//    hex digits becomes that byte and anything else stays; the result is
//    absent exactly when it is not UTF-8, never longer than the segment, and
//    the file it names (media_path) stays in the working directory. Every
//    byte of a UTF-8 text written as "%XY" decodes to the text.
//
// Input: u8 mode, then
//   0 (frame): the body;
//   1 (built): u8 force, u8 type length, u16 name length, the name, the type,
//     then the media;
//   2 (segment): the path segment;
//   3 (encoded): a text, every byte of which is percent-encoded (upper- or
//     lower-case digits by the first byte).
#include <algorithm>

#include "fuzz_util.hpp"
#include "gui/api_media.hpp"
#include "stores/media_store.hpp"
#include "utf8.hpp"

namespace velmora::fuzz {
namespace {

enum class Mode : uint8_t { Frame = 0, Built = 1, Segment = 2, Encoded = 3 };
constexpr uint8_t kModes = 4;

std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool within(std::string_view part, ByteView whole) {
    const auto* p = reinterpret_cast<const uint8_t*>(part.data());
    return part.empty() || (p >= whole.data() && p + part.size() <= whole.data() + whole.size());
}

std::variant<MediaUploadFrame, UploadFrameError> reference_frame(ByteView body) {
    const uint64_t size = body.size();
    if (size < 2) return UploadFrameError::Malformed;
    const uint64_t n = uint64_t{body[0]} << 8 | body[1];
    if (2 + n + 2 > size) return UploadFrameError::Malformed;
    const ByteView name = body.subspan(2, n);
    const uint8_t force = body[2 + n];
    const uint64_t m = body[3 + n];
    if (4 + n + m > size) return UploadFrameError::Malformed;
    const ByteView mime = body.subspan(4 + n, m);
    if (!is_valid_utf8(name) || !is_valid_utf8(mime)) return UploadFrameError::Malformed;
    if (4 + n + m == size) return UploadFrameError::Empty;
    return MediaUploadFrame{text_of(name), force == kUploadForceByte, text_of(mime), body.subspan(4 + n + m)};
}

void check_frame(ByteView body) {
    const auto got = parse_media_upload_frame(body);
    const auto want = reference_frame(body);
    FUZZ_CHECK(got.index() == want.index());
    if (const auto* error = std::get_if<UploadFrameError>(&got)) {
        FUZZ_CHECK(*error == std::get<UploadFrameError>(want));
        return;
    }
    const auto& f = std::get<MediaUploadFrame>(got);
    const auto& r = std::get<MediaUploadFrame>(want);
    FUZZ_CHECK(f.contact == r.contact && f.force == r.force && f.mime == r.mime);
    FUZZ_CHECK(f.media.data() == r.media.data() && f.media.size() == r.media.size());
    FUZZ_CHECK(within(f.contact, body) && within(f.mime, body));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string reference_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && s.size() - i >= 3 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) << 4 | hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

void check_segment(std::string_view segment) {
    const std::optional<std::string> got = percent_decode_segment(segment);
    const std::string want = reference_decode(segment);
    FUZZ_CHECK(got.has_value() == is_valid_utf8(want));
    if (!got) return;
    FUZZ_CHECK(*got == want);
    FUZZ_CHECK(got->size() <= segment.size());
    // Whatever the id decodes to, the file it names is in the working directory.
    const std::string path = media_path(*got);
    FUZZ_CHECK(path.find('/') == std::string::npos && path.find('\0') == std::string::npos);
}

std::string encoded(std::string_view text, bool upper) {
    static constexpr char kLower[] = "0123456789abcdef", kUpper[] = "0123456789ABCDEF";
    const char* digits = upper ? kUpper : kLower;
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<uint8_t>(c);
        out += '%';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes frame_bytes(std::string_view name, uint8_t force, std::string_view mime, ByteView media) {
    ByteWriter w;
    w.u16(static_cast<uint16_t>(name.size())).bytes(as_bytes(name)).u8(force);
    w.u8(static_cast<uint8_t>(mime.size())).bytes(as_bytes(mime)).bytes(media);
    return w.take();
}

void check_built(Input& in) {
    const uint8_t force = in.u8();
    const uint8_t mime_length = in.u8();
    const uint16_t name_length = in.u16();
    const Bytes name = in.bytes(name_length);
    const Bytes mime = in.bytes(mime_length);
    const Bytes media = in.rest();
    const Bytes body = frame_bytes(text_of(name), force, text_of(mime), media);
    check_frame(body);
    if (name.size() != name_length || mime.size() != mime_length) return;  // the input ran out: not these parts
    const auto got = parse_media_upload_frame(body);
    if (!is_valid_utf8(name) || !is_valid_utf8(mime)) {
        FUZZ_CHECK(std::get<UploadFrameError>(got) == UploadFrameError::Malformed);
    } else if (media.empty()) {
        FUZZ_CHECK(std::get<UploadFrameError>(got) == UploadFrameError::Empty);
    } else {
        const auto& f = std::get<MediaUploadFrame>(got);
        FUZZ_CHECK(f.contact == text_of(name) && f.mime == text_of(mime) && f.force == (force == 1));
        FUZZ_CHECK(f.media.size() == media.size() && std::equal(media.begin(), media.end(), f.media.begin()));
    }
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto add = [&](std::string name, Mode mode, ByteView rest) {
        ByteWriter w;
        w.u8(static_cast<uint8_t>(mode)).bytes(rest);
        out.push_back({std::move(name), w.take()});
    };
    const Bytes png{0x89, 'P', 'N', 'G'};
    add("frame_valid", Mode::Frame, frame_bytes("alice", 0, "image/png", png));
    add("frame_forced", Mode::Frame, frame_bytes("bob", 1, "video/mp4", png));
    add("frame_empty_media", Mode::Frame, frame_bytes("alice", 0, "image/png", {}));
    add("frame_name_past_end", Mode::Frame, Bytes{0x00, 0x09, 'a', 'b'});
    add("frame_mime_past_end", Mode::Frame, Bytes{0x00, 0x01, 'a', 0x00, 0x20, 'i'});
    add("frame_name_not_utf8", Mode::Frame, frame_bytes("\xFF", 0, "image/png", png));
    add("frame_one_byte", Mode::Frame, Bytes{0x00});
    {
        ByteWriter w;
        w.u8(2).u8(9).u16(5).bytes(as_bytes(std::string_view("aliceimage/png"))).bytes(png);
        add("built_valid", Mode::Built, w.take());
    }
    add("segment_plain", Mode::Segment, as_bytes(std::string_view("1700000000-1")));
    add("segment_escapes", Mode::Segment, as_bytes(std::string_view("17%30%2f..%2F%zz%4")));
    add("segment_not_utf8", Mode::Segment, as_bytes(std::string_view("%C3%28")));
    add("encoded_text", Mode::Encoded, as_bytes(std::string_view("\x01" "a b/\xC3\xA9")));
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (static_cast<Mode>(in.u8() % kModes)) {
        case Mode::Frame: {
            const Bytes body = in.rest();
            check_frame(body);
            break;
        }
        case Mode::Built: check_built(in); break;
        case Mode::Segment: {
            const Bytes segment = in.rest();
            check_segment(text_of(segment));
            break;
        }
        case Mode::Encoded: {
            const bool upper = (in.u8() & 1) != 0;
            const Bytes rest = in.rest();
            const std::string_view text = text_of(rest);
            const std::string segment = encoded(text, upper);
            check_segment(segment);
            const auto decoded = percent_decode_segment(segment);
            FUZZ_CHECK(decoded.has_value() == is_valid_utf8(text));
            if (decoded) FUZZ_CHECK(*decoded == text);
            break;
        }
    }
    return 0;
}
