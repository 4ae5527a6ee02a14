// The requester's store of answered invites: its strict plaintext reader.
//
// Input: u8 mode, then
//   0 (plaintext): any bytes. What the reader accepts is exactly what the
//     writer makes of the answers it read (so a refused store is never taken
//     for a smaller one), and every answer it gives has a known state and a
//     UTF-8 name.
//   1 (answers): u8 count (up to 3), per answer a fill byte, u8 state, u8
//     name length and the name; then a change (see tamper()) to the written
//     bytes. Unchanged, the bytes read back to the very answers; changed,
//     they are refused or read to answers that write back to the changed
//     bytes.
#include "fuzz_util.hpp"
#include "offline/invite_answers.hpp"
#include "utf8.hpp"

namespace velmora::fuzz {
namespace {

enum class Mode : uint8_t { Plaintext = 0, Answers = 1 };
constexpr uint8_t kModes = 2;

bool same(const InviteAnswers& a, const InviteAnswers& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].token != b[i].token || a[i].creator != b[i].creator || !(a[i].root == b[i].root) ||
            a[i].transcript != b[i].transcript || a[i].blob != b[i].blob || a[i].sent_at != b[i].sent_at ||
            a[i].state != b[i].state || a[i].name != b[i].name)
            return false;
    }
    return true;
}

void holds(ByteView bytes) {
    const auto read = decode_invite_answers(bytes);
    if (!read) return;
    FUZZ_CHECK(encode_invite_answers(*read).get() == Bytes(bytes.begin(), bytes.end()));
    for (const InviteAnswer& a : *read) {
        FUZZ_CHECK(static_cast<uint8_t>(a.state) <= static_cast<uint8_t>(InviteAnswerState::Lost));
        FUZZ_CHECK(is_valid_utf8(a.name));
        FUZZ_CHECK(a.transcript.size() == kInviteTranscriptSize && a.blob.size() == kInviteRequestBlobSize);
    }
}

void answers(Input& in) {
    InviteAnswers list;
    const size_t count = in.u8() % 4;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t fill = in.u8();
        InviteAnswer a;
        a.token.fill(fill);
        a.creator.fill(static_cast<uint8_t>(fill ^ 0x5a));
        a.root.array().fill(static_cast<uint8_t>(fill + 1));
        a.transcript.assign(kInviteTranscriptSize, static_cast<uint8_t>(fill + 2));
        a.blob.assign(kInviteRequestBlobSize, static_cast<uint8_t>(fill + 3));
        a.sent_at = 0x0102030405060708ull * fill;
        a.state = static_cast<InviteAnswerState>(in.u8() % 3);
        const Bytes name = in.bytes(in.u8());
        a.name = to_valid_utf8(name);
        list.push_back(std::move(a));
    }
    const Bytes written = encode_invite_answers(list).get();
    const auto read = decode_invite_answers(written);
    FUZZ_CHECK(read && same(*read, list));
    Bytes changed = written;
    tamper(in, changed);
    holds(changed);
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& fill) { out.push_back(written_seed(std::move(name), fill)); };
    auto mode = [](ByteWriter& w, Mode m) { w.u8(static_cast<uint8_t>(m)); };
    make("plaintext_empty_store", [&](ByteWriter& w) { mode(w, Mode::Plaintext); w.u8(kInviteAnswersVersion); });
    make("answers_two", [&](ByteWriter& w) {
        mode(w, Mode::Answers);
        w.u8(2).u8(0x11).u8(1).u8(5).bytes(as_bytes("alice")).u8(0x22).u8(2).u8(0);
        write_no_tamper(w);
    });
    make("answers_state_byte", [&](ByteWriter& w) {
        mode(w, Mode::Answers);
        w.u8(1).u8(0x33).u8(0).u8(3).bytes(as_bytes("bob"));
        // The state byte of the first answer.
        write_xor(w, static_cast<uint16_t>(1 + 32 + 32 + 32 + kInviteTranscriptSize + kInviteRequestBlobSize + 8), 0x03);
    });
    make("answers_torn", [&](ByteWriter& w) {
        mode(w, Mode::Answers);
        w.u8(1).u8(0x44).u8(1).u8(4).bytes(as_bytes("carl"));
        write_truncate(w, 200);
    });
    make("answers_name_length", [&](ByteWriter& w) {
        mode(w, Mode::Answers);
        w.u8(1).u8(0x55).u8(2).u8(2).bytes(as_bytes("dd"));
        write_xor(w, static_cast<uint16_t>(1 + 32 + 32 + 32 + kInviteTranscriptSize + kInviteRequestBlobSize + 8 + 2),
                  0x01);
    });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (static_cast<Mode>(in.u8() % kModes)) {
        case Mode::Plaintext: holds(in.rest()); break;
        case Mode::Answers: answers(in); break;
    }
    return 0;
}
