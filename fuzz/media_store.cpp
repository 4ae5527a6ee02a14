// The local media store: photos and videos kept in sealed files named after
// ids that senders choose, and the history marker that names them. Files
// are written for real, in a scratch directory holding the profile.
//
// Input: u8 mode, then
//   0 (store): operations (see Op). Against a model of the files made so far:
//     an item is stored under the sender's id, or, when that id's file name
//     is taken (ids that differ may share one), under the first free "id~N";
//     storing never replaces a file; every item stored loads back as stored
//     (its type when UTF-8, else not at all), any other id loads nothing,
//     even one whose file name an item shares; a file changed on disk loads
//     nothing (until changed back).
//   1 (content): u8 id length, id, then any plaintext sealed for that id. It
//     loads exactly when it holds a type length byte, that many bytes of
//     UTF-8 type and the data after them, and then to those parts.
//   2 (marker): u8 id length, id, then any text. A marker made of an id
//     without U+0002 gives that id back; any text gives an id exactly when
//     it starts with U+0002 and has a second one, and then the bytes between.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/profile.hpp"
#include "fuzz_util.hpp"
#include "stores/media_store.hpp"
#include "utf8.hpp"

namespace velmora::fuzz {
namespace {

enum class Mode : uint8_t { Store = 0, Content = 1, Marker = 2 };
constexpr uint8_t kModes = 3;

enum class Op : uint8_t {
    Store = 0,   // id (u8 length), type (u8 length, 0xFF: 256 bytes), u16 data length, data
    Load = 1,    // id (u8 length)
    Change = 2,  // u8 item, a change of its file (see tamper())
};
constexpr uint8_t kOps = 3;
constexpr size_t kMaxOps = 24;
constexpr uint8_t kLongType = 0xFF;

constexpr std::string_view kFilePrefix = "velmora-default-media-";
constexpr size_t kNameMax = 255;
// What the atomic write adds to a name for its temporary file, at most.
constexpr size_t kTempSuffixMax = 32;

std::string read_string(Input& in) {
    const Bytes b = in.bytes(in.u8());
    return std::string(b.begin(), b.end());
}

Bytes read_whole(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_whole(const std::string& path, ByteView bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Store {
public:
    void step(Input& in) {
        switch (static_cast<Op>(in.u8() % kOps)) {
            case Op::Store: {
                const std::string id = read_string(in);
                const uint8_t type_length = in.u8();
                std::string type;
                if (type_length == kLongType) {
                    type.assign(kMaxStoredMimeSize + 1, 'm');
                } else {
                    const Bytes t = in.bytes(type_length);
                    type.assign(t.begin(), t.end());
                }
                store(id, type, in.bytes(in.u16()));
                break;
            }
            case Op::Load: check_load(read_string(in)); break;
            case Op::Change:
                if (!order_.empty()) {
                    const std::string local = order_[in.u8() % order_.size()];
                    const std::string path = media_path(local);
                    Bytes after = read_whole(path);
                    tamper(in, after);
                    write_whole(path, after);
                    intact_[local] = after == sealed_[local];  // changed back is whole again
                }
                break;
        }
        for (const std::string& local : order_) check_load(local);
    }

private:
    struct Item {
        std::string type;
        Bytes data;
    };

    void store(const std::string& id, const std::string& type, const Bytes& data) {
        const auto local = store_media(id, type, data);
        if (type.size() > kMaxStoredMimeSize) {
            FUZZ_CHECK(!local);
            return;
        }
        std::string base = id;
        std::replace(base.begin(), base.end(), kMediaMarkerMark, '_');
        // The model's choice: the first candidate whose file name is free.
        std::string expected;
        std::string path;
        for (unsigned n = 1; n <= kMaxMediaIdSuffix; ++n) {
            expected = n == 1 ? base : base + "~" + std::to_string(n);
            path = media_path(expected);
            FUZZ_CHECK(path.starts_with(kFilePrefix) && path.find('/') == std::string::npos);
            if (taken_.count(path) == 0) break;
        }
        if (path.size() > kNameMax) {
            FUZZ_CHECK(!local);
            return;
        }
        if (path.size() + kTempSuffixMax <= kNameMax) FUZZ_CHECK(local.has_value());
        if (!local) {
            FUZZ_CHECK(!std::filesystem::exists(path));
            return;
        }
        FUZZ_CHECK(*local == expected);
        taken_.insert(path);
        order_.push_back(*local);
        sealed_[*local] = read_whole(path);
        intact_[*local] = true;
        if (is_valid_utf8(type)) items_[*local] = Item{type, data};
    }

    void check_load(const std::string& id) const {
        const auto loaded = load_media(id);
        const auto it = items_.find(id);
        const auto whole = intact_.find(id);
        FUZZ_CHECK(loaded.has_value() == (it != items_.end() && whole->second));
        if (loaded) FUZZ_CHECK(loaded->mime == it->second.type && loaded->data == it->second.data);
    }

    std::map<std::string, Item> items_;    // by local id: what was stored with a UTF-8 type
    std::map<std::string, Bytes> sealed_;  // by local id: the file as stored
    std::map<std::string, bool> intact_;   // by local id: whether the file is still as stored
    std::vector<std::string> order_;       // every local id stored
    std::set<std::string> taken_;          // file names in use
};

void content(Input& in) {
    const std::string id = read_string(in);
    const Bytes plaintext = in.rest();
    Bytes label(kMediaAtRestLabel.begin(), kMediaAtRestLabel.end());
    label.push_back(0);
    label.insert(label.end(), id.begin(), id.end());
    const std::string path = media_path(id);
    if (path.size() > kNameMax) return;
    write_whole(path, seal_at_rest(device_key(), label, plaintext));
    const auto loaded = load_media(id);
    const bool ok = !plaintext.empty() && plaintext[0] < plaintext.size() &&
                    is_valid_utf8(ByteView(plaintext).subspan(1, plaintext[0]));
    FUZZ_CHECK(loaded.has_value() == ok);
    if (!loaded) return;
    const ByteView mime = as_bytes(loaded->mime);
    FUZZ_CHECK(std::equal(mime.begin(), mime.end(), plaintext.begin() + 1, plaintext.begin() + 1 + plaintext[0]));
    FUZZ_CHECK(loaded->data == Bytes(plaintext.begin() + 1 + plaintext[0], plaintext.end()));
}

void marker(Input& in) {
    const std::string id = read_string(in);
    const Bytes rest = in.rest();
    const std::string text(rest.begin(), rest.end());
    if (id.find(kMediaMarkerMark) == std::string::npos) {
        const std::string made = media_marker(id, text);
        const auto back = media_marker_id(made);
        FUZZ_CHECK(back && *back == id);
    }
    const auto got = media_marker_id(text);
    const bool marked = !text.empty() && text[0] == kMediaMarkerMark && text.find(kMediaMarkerMark, 1) != std::string::npos;
    FUZZ_CHECK(got.has_value() == marked);
    if (got) {
        FUZZ_CHECK(got->find(kMediaMarkerMark) == std::string_view::npos);
        FUZZ_CHECK(text.substr(1, got->size() + 1) == std::string(*got) + kMediaMarkerMark);
    }
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& fill) { out.push_back(written_seed(std::move(name), fill)); };
    auto str = [](ByteWriter& w, std::string_view s) { w.u8(static_cast<uint8_t>(s.size())).bytes(s); };
    auto store = [&](ByteWriter& w, std::string_view id, std::string_view type, std::string_view data) {
        w.u8(static_cast<uint8_t>(Op::Store)); str(w, id); str(w, type);
        w.u16(static_cast<uint16_t>(data.size())).bytes(data);
    };
    auto load = [&](ByteWriter& w, std::string_view id) { w.u8(static_cast<uint8_t>(Op::Load)); str(w, id); };
    make("store_shared_file_names", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Store));
        store(w, "1700000000-1", "image/png", "png bytes");
        store(w, "1700000000.1", "image/gif", "gif bytes");  // the same file name
        store(w, "1700000000-1", "video/mp4", "again");
        store(w, "a\x02" "b", "image/webp", "marker mark in the id");
        load(w, "1700000000_1"); load(w, "1700000000-1~2");
    });
    make("store_odd_types", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Store));
        store(w, "x", "\xFF\xFE", "not utf-8");
        w.u8(static_cast<uint8_t>(Op::Store)); str(w, "y"); w.u8(kLongType).u16(1).u8('d');
        store(w, "z", "", "");
    });
    make("store_then_changed", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Store));
        store(w, "m", "image/jpeg", "jpeg");
        w.u8(static_cast<uint8_t>(Op::Change)).u8(0); write_xor(w, 20, 0x01);
        store(w, "m", "image/jpeg", "second");
    });
    make("store_long_id", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Store));
        store(w, std::string(230, 'i'), "image/png", "x");
        store(w, std::string(240, 'j'), "image/png", "y");
    });
    make("content_well_formed", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Content)); str(w, "c"); w.u8(9).bytes(as_bytes("image/pngDATA"));
    });
    make("content_type_past_end", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Content)); str(w, "c"); w.u8(3).bytes(as_bytes("ab"));
    });
    make("content_empty", [&](ByteWriter& w) { w.u8(static_cast<uint8_t>(Mode::Content)); str(w, "c"); });
    make("marker_round_trip", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Marker)); str(w, "1700000000-3"); w.bytes(as_bytes("\x02id\x02image/png"));
    });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        ::unsetenv("VELMORA_PROFILE");
        InScratchDir here;
        (void)device_key();  // made once, kept for the whole run
        return true;
    }();
    (void)ready;
    clear_scratch_dir(kFilePrefix);
    InScratchDir here;
    Input in(data, size);
    switch (static_cast<Mode>(in.u8() % kModes)) {
        case Mode::Store: {
            Store store;
            for (size_t i = 0; i < kMaxOps && !in.empty(); ++i) store.step(in);
            break;
        }
        case Mode::Content: content(in); break;
        case Mode::Marker: marker(in); break;
    }
    return 0;
}
