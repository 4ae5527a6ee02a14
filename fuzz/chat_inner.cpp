// The inner messages of a live chat as the peer sends them, after
// decryption: texts, and files that arrive as a start, chunks and an end.
// Received files are written for real, in a scratch directory. Properties:
//  - a file is only ever saved under "recv-" and a name of ASCII letters,
//    digits, '-', '.' and '_' (one per character of the name sent, cut to
//    what a file name may hold), with " (n)" before its extension when that
//    name was taken, so never outside the working directory;
//  - a received file never replaces another: each is a new file;
//  - a transfer starts exactly when the start message parses;
//  - what is written is exactly the chunks in order, cut at the declared
//    size: no file ever grows beyond what was announced, and the excess is
//    flagged;
//  - the directory holds nothing but those files, with that content;
//  - no descriptor outlives its transfer (each is closed once the last
//    transfer is over);
//  - text shown to the user never carries a control character.
//
// Input: operations (see Op) with their arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cerrno>
#include <map>
#include <set>

#include "base/output.hpp"
#include "chat/chat_session.hpp"
#include "fuzz_util.hpp"
#include "utf8.hpp"

namespace velmora::fuzz {
namespace {

enum class Op : uint8_t {
    Text = 0,   // u8 length, text
    Start = 1,  // u8 name length, name, u16 declared size, u8 trailing bytes
    Chunk = 2,  // u8 length, data (0xFF: u16 length of one repeated byte)
    End = 3,
    Raw = 4,    // u16 length, a whole plaintext of any content
};
constexpr uint8_t kOps = 5;
constexpr size_t kMaxOps = 64;
constexpr uint8_t kLongChunk = 0xFF;
constexpr size_t kNameMax = 255;  // longest file name the file system takes

// The printed form of a text must hold no C0 control but tab, no DEL, no C1.
void check_printable(std::string_view shown) {
    for (size_t i = 0; i < shown.size(); ++i) {
        const auto c = static_cast<unsigned char>(shown[i]);
        FUZZ_CHECK(c >= 0x20 || c == '\t');
        FUZZ_CHECK(c != 0x7F);
        if (c == 0xC2 && i + 1 < shown.size()) {
            const auto next = static_cast<unsigned char>(shown[i + 1]);
            FUZZ_CHECK(next < 0x80 || next > 0x9F);
        }
    }
}

size_t code_points(std::string_view valid_utf8) {
    size_t n = 0;
    for (unsigned char c : valid_utf8) n += (c & 0xC0) != 0x80;
    return n;
}

Bytes read_whole(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class Receiver {
public:
    void receive(ByteView plaintext) {
        const std::optional<std::string> before = pending_ ? std::optional(pending_->saved_path) : std::nullopt;
        handle_inner_message(plaintext, history_, pending_);
        if (plaintext.empty()) return check();
        const ByteView body = plaintext.subspan(1);
        switch (plaintext[0]) {
            case kInnerText: check_printable(escape_controls(to_valid_utf8(body))); break;
            case kInnerFileStart: started(body, before); break;
            case kInnerFileChunk:
                if (model_) {
                    const uint64_t room = model_->declared - model_->content.size();
                    const size_t take = static_cast<size_t>(std::min<uint64_t>(room, body.size()));
                    model_->excess = model_->excess || body.size() > room;
                    model_->content.insert(model_->content.end(), body.begin(), body.begin() + take);
                    on_disk_[model_->path] = model_->content;
                }
                break;
            case kInnerFileEnd: model_.reset(); break;
            default: break;
        }
        check();
    }

    // Everything the directory holds, once the transfer in progress is over;
    // and no descriptor of any transfer is left open.
    void finish() {
        pending_.reset();
        model_.reset();
        for (int fd : descriptors_) FUZZ_CHECK(::fcntl(fd, F_GETFD) == -1 && errno == EBADF);
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(scratch_dir())) {
            const std::string name = entry.path().filename().string();
            FUZZ_CHECK(entry.is_regular_file() && !entry.is_symlink());
            const auto it = on_disk_.find(name);
            FUZZ_CHECK(it != on_disk_.end());
            FUZZ_CHECK(read_whole(name) == it->second);
            ++files;
        }
        FUZZ_CHECK(files == on_disk_.size());
    }

private:
    struct ModelFile {
        std::string path;
        uint64_t declared = 0;
        Bytes content;
        bool excess = false;
    };

    void started(ByteView body, const std::optional<std::string>& before) {
        ByteReader r(body);
        const auto name = r.u32_prefixed();
        const auto declared = r.u64();
        if (!name || !declared) {
            FUZZ_CHECK((pending_ ? std::optional(pending_->saved_path) : std::nullopt) == before);
            return;
        }
        const std::string text = to_valid_utf8(*name);
        check_printable(escape_controls(text));
        const size_t path_size = kReceivedFilePrefix.size() + code_points(text);
        FUZZ_CHECK(pending_.has_value());
        const std::string& path = pending_->saved_path;
        FUZZ_CHECK(path.size() <= kNameMax && path.starts_with(kReceivedFilePrefix));
        FUZZ_CHECK(!on_disk_.contains(path));
        std::string rest = path.substr(kReceivedFilePrefix.size());
        // The number of a taken name: " (" digits ")" once, which the
        // sanitised name itself can never hold.
        const size_t lparen = rest.find(" (");
        if (lparen == std::string::npos) {
            FUZZ_CHECK(path.size() == std::min(path_size, kNameMax));
        } else {
            const size_t rparen = rest.find(')', lparen);
            FUZZ_CHECK(rparen != std::string::npos && rparen > lparen + 2);
            const std::string number = rest.substr(lparen + 2, rparen - lparen - 2);
            for (char c : number) FUZZ_CHECK(c >= '0' && c <= '9');
            FUZZ_CHECK(number[0] != '0' && number != "1");
            rest = rest.substr(0, lparen) + rest.substr(rparen + 1);
        }
        for (char c : rest) {
            const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '.' || c == '_';
            FUZZ_CHECK(allowed);
        }
        FUZZ_CHECK(pending_->name == text && pending_->declared == *declared);
        descriptors_.insert(pending_->fd);
        model_ = ModelFile{path, *declared, {}, false};
        on_disk_[path] = {};
    }

    void check() const {
        FUZZ_CHECK(pending_.has_value() == model_.has_value());
        if (!pending_) return;
        FUZZ_CHECK(pending_->saved_path == model_->path);
        FUZZ_CHECK(pending_->received == model_->content.size());
        FUZZ_CHECK(pending_->received <= pending_->declared);
        FUZZ_CHECK(pending_->excess == model_->excess);
        struct stat st{};
        FUZZ_CHECK(::fstat(pending_->fd, &st) == 0 && S_ISREG(st.st_mode));
        FUZZ_CHECK(static_cast<uint64_t>(st.st_size) == pending_->received);
    }

    ChatHistory history_;  // none: texts are only shown
    std::optional<IncomingFile> pending_;
    std::optional<ModelFile> model_;
    std::map<std::string, Bytes> on_disk_;
    std::set<int> descriptors_;  // of every transfer started
};

Bytes next_message(Input& in) {
    switch (static_cast<Op>(in.u8() % kOps)) {
        case Op::Text: {
            ByteWriter w;
            w.u8(kInnerText).bytes(in.bytes(in.u8()));
            return w.take();
        }
        case Op::Start: {
            const Bytes name = in.bytes(in.u8());
            const uint16_t declared = in.u16();
            Bytes m = file_start_plaintext(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()),
                                           declared);
            m.resize(m.size() + in.u8() % 4, 0xEE);
            return m;
        }
        case Op::Chunk: {
            const uint8_t length = in.u8();
            ByteWriter w;
            w.u8(kInnerFileChunk);
            if (length == kLongChunk) {
                const uint16_t n = in.u16();
                w.bytes(Bytes(n, in.u8()));
            } else {
                w.bytes(in.bytes(length));
            }
            return w.take();
        }
        case Op::End: return Bytes{kInnerFileEnd};
        case Op::Raw: return in.bytes(in.u16());
    }
    return {};
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& fill) { out.push_back(written_seed(std::move(name), fill)); };
    auto op = [](ByteWriter& w, Op o) { w.u8(static_cast<uint8_t>(o)); };
    auto text = [&](ByteWriter& w, std::string_view t) { op(w, Op::Text); w.u8(static_cast<uint8_t>(t.size())).bytes(t); };
    auto start = [&](ByteWriter& w, std::string_view name, uint16_t declared) {
        op(w, Op::Start); w.u8(static_cast<uint8_t>(name.size())).bytes(name).u16(declared).u8(0);
    };
    auto chunk = [&](ByteWriter& w, std::string_view data) {
        op(w, Op::Chunk); w.u8(static_cast<uint8_t>(data.size())).bytes(data);
    };
    make("text_with_controls", [&](ByteWriter& w) { text(w, "hi\x1b[2J\r\n\xC2\x85\x7F\tend"); });
    make("file_whole", [&](ByteWriter& w) {
        start(w, "notes.txt", 10); chunk(w, "01234"); chunk(w, "56789"); op(w, Op::End);
    });
    make("file_beyond_declared", [&](ByteWriter& w) {
        start(w, "big", 4); chunk(w, "123"); chunk(w, "456"); op(w, Op::End);
    });
    make("file_names_that_climb", [&](ByteWriter& w) {
        start(w, "../../etc/passwd", 3); chunk(w, "bad"); op(w, Op::End);
        start(w, "/abs/path", 1); start(w, "..", 1); start(w, "\xC3\xA9t\xC3\xA9", 2); chunk(w, "ok"); op(w, Op::End);
    });
    make("file_name_too_long_is_shortened", [&](ByteWriter& w) {
        start(w, "kept", 2);
        start(w, std::string(251, 'n'), 5);
        chunk(w, "ab"); op(w, Op::End);
        start(w, std::string(240, 'n') + ".longextension", 1); chunk(w, "c"); op(w, Op::End);
        start(w, std::string(240, 'n') + ".longextension", 1); chunk(w, "d"); op(w, Op::End);
    });
    make("file_names_taken", [&](ByteWriter& w) {
        start(w, "report.pdf", 1); chunk(w, "1"); op(w, Op::End);
        start(w, "report.pdf", 1); chunk(w, "2"); op(w, Op::End);
        start(w, "report (2).pdf", 1); chunk(w, "3"); op(w, Op::End);
        start(w, "\xD1\x84.jpg", 1); start(w, "\xD0\xB6.jpg", 1); start(w, ".profile", 0); start(w, ".profile", 0);
    });
    make("file_long_chunk_and_restart", [&](ByteWriter& w) {
        start(w, "a", 60000);
        op(w, Op::Chunk); w.u8(kLongChunk).u16(50000).u8('z');
        start(w, "a", 1); chunk(w, "x");
    });
    make("raw_malformed_starts", [&](ByteWriter& w) {
        op(w, Op::Raw); w.u16(4).bytes(Bytes{kInnerFileStart, 0, 0, 0});
        op(w, Op::Raw); w.u16(9).bytes(Bytes{kInnerFileStart, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4});
        op(w, Op::Raw); w.u16(0);
        op(w, Op::Raw); w.u16(2).bytes(Bytes{0x04, 'x'});
        op(w, Op::Chunk); w.u8(1).u8('c');
        op(w, Op::End);
    });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        silence_stdout();
        return true;
    }();
    (void)quiet;
    clear_scratch_dir("");
    Input in(data, size);
    InScratchDir here;
    Receiver receiver;
    for (size_t i = 0; i < kMaxOps && !in.empty(); ++i) receiver.receive(next_message(in));
    receiver.finish();
    return 0;
}
