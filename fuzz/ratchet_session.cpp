// Two live double-ratchet states talking, with the wire under the fuzzer's
// control: messages are sent by either side, then delivered in any order,
// again (replay), changed, with other associated data, back to their own
// sender, or made up from nothing. Properties:
//  - a message decrypts only if it is byte for byte one the peer sent, for
//    the first time, and then to the very plaintext that was sent;
//  - a refused message leaves the receiving state byte-identical (keys,
//    counters, skipped keys and their order);
//  - every honest message is accepted on its first delivery: a run sends far
//    fewer than kMaxSkip messages, so no gap can leave the skip window and the
//    skipped keys never reach their cap.
//
// Input: operations (see Op) with their arguments.
#include <string_view>

#include "fuzz_util.hpp"
#include "ratchet.hpp"

namespace velmora::fuzz {
namespace {

constexpr std::string_view kChatAd = "velmora/chat";
constexpr size_t kMaxOps = 64;  // keeps every gap well inside kMaxSkip
static_assert(kMaxOps < kMaxSkip);

enum class Op : uint8_t {
    SendInitiator = 0,  // u8 length, plaintext
    SendResponder = 1,  // u8 length, plaintext
    Deliver = 2,        // u8 index of a sent message
    DeliverChanged = 3, // u8 index, a change (see tamper())
    DeliverForged = 4,  // u8 party, u8 length, wire bytes
    DeliverOtherAd = 5, // u8 index, u8 length, associated data
    Reflect = 6,        // u8 index: back to the message's own sender
    DeliverNext = 7,    // the oldest message not yet delivered
};
constexpr uint8_t kOps = 8;

Bytes wire_of(const RatchetMessage& m) {
    ByteWriter w;
    w.bytes(ratchet_header_bytes(m.header)).bytes(m.ciphertext);
    return w.take();
}

std::optional<RatchetMessage> from_wire(ByteView wire) {
    if (wire.size() < kRatchetHeaderSize) return std::nullopt;
    auto header = parse_ratchet_header(wire.first(kRatchetHeaderSize));
    FUZZ_CHECK(header.has_value());
    const ByteView rest = wire.subspan(kRatchetHeaderSize);
    return RatchetMessage{*header, Bytes(rest.begin(), rest.end())};
}

struct Sent {
    size_t to;
    Bytes wire;
    Bytes plaintext;
    bool delivered = false;
};

class Session {
public:
    explicit Session(Input& in) : in_(in) {
        Secret<32> shared, handshake_secret;
        random_bytes(shared.span());
        random_bytes(handshake_secret.span());
        // Party 0 accepted the connection (receives first), party 1 connected.
        parties_[0] = ratchet_init_receiver(shared, handshake_secret);
        parties_[1] = ratchet_init_sender(shared, x25519_public(handshake_secret));
    }

    void step() {
        switch (static_cast<Op>(in_.u8() % kOps)) {
            case Op::SendInitiator: send(0); break;
            case Op::SendResponder: send(1); break;
            case Op::Deliver:
                if (Sent* s = pick()) deliver(s->to, s->wire, as_bytes(kChatAd));
                break;
            case Op::DeliverChanged:
                if (Sent* s = pick()) {
                    Bytes wire = s->wire;
                    tamper(in_, wire);
                    deliver(s->to, wire, as_bytes(kChatAd));
                }
                break;
            case Op::DeliverForged: {
                const size_t to = in_.u8() & 1;
                deliver(to, in_.bytes(in_.u8()), as_bytes(kChatAd));
                break;
            }
            case Op::DeliverOtherAd:
                if (Sent* s = pick()) deliver(s->to, s->wire, in_.bytes(in_.u8()));
                break;
            case Op::Reflect:
                if (Sent* s = pick()) deliver(1 - s->to, s->wire, as_bytes(kChatAd));
                break;
            case Op::DeliverNext:
                for (Sent& s : sent_)
                    if (!s.delivered) {
                        deliver(s.to, s.wire, as_bytes(kChatAd));
                        break;
                    }
                break;
        }
    }

private:
    void send(size_t from) {
        const Bytes plaintext = in_.bytes(in_.u8());
        RatchetState& s = parties_[from];
        if (!s.sending_chain_key) return;  // the initiator must hear first
        const uint32_t n = s.ns;
        const RatchetMessage m = ratchet_encrypt(s, plaintext, as_bytes(kChatAd));
        FUZZ_CHECK(m.header.n == n && s.ns == n + 1);
        FUZZ_CHECK(m.header.ratchet_public == s.own_public);
        FUZZ_CHECK(m.ciphertext.size() == plaintext.size() + kAeadTagSize);
        sent_.push_back(Sent{1 - from, wire_of(m), plaintext});
    }

    Sent* pick() {
        if (sent_.empty()) return nullptr;
        return &sent_[in_.u8() % sent_.size()];
    }

    void deliver(size_t to, const Bytes& wire, ByteView ad) {
        const auto message = from_wire(wire);
        if (!message) return;
        RatchetState& state = parties_[to];
        const RatchetState before = state;
        const auto plaintext = ratchet_decrypt(state, *message, ad);

        Sent* match = nullptr;
        const bool chat_ad = std::equal(ad.begin(), ad.end(), kChatAd.begin(), kChatAd.end());
        for (Sent& s : sent_)
            if (s.to == to && s.wire == wire && chat_ad) match = &s;

        if (plaintext) {
            FUZZ_CHECK(match != nullptr);
            FUZZ_CHECK(!match->delivered);
            FUZZ_CHECK(*plaintext == match->plaintext);
            match->delivered = true;
            FUZZ_CHECK(state.skipped.size() <= kMaxSkippedKeys);
        } else {
            FUZZ_CHECK(state == before);
            FUZZ_CHECK(match == nullptr || match->delivered);
        }
    }

    Input& in_;
    std::array<RatchetState, 2> parties_;
    std::vector<Sent> sent_;
};

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& ops) {
        ByteWriter w;
        ops(w);
        out.push_back({std::move(name), w.take()});
    };
    auto send = [](ByteWriter& w, Op op, std::string_view text) {
        w.u8(static_cast<uint8_t>(op)).u8(static_cast<uint8_t>(text.size())).bytes(text);
    };
    auto op = [](ByteWriter& w, Op o, uint8_t arg) { w.u8(static_cast<uint8_t>(o)).u8(arg); };
    make("conversation_in_order", [&](ByteWriter& w) {
        send(w, Op::SendResponder, "hello");
        w.u8(static_cast<uint8_t>(Op::DeliverNext));
        send(w, Op::SendInitiator, "hi there");
        send(w, Op::SendInitiator, "how are you");
        w.u8(static_cast<uint8_t>(Op::DeliverNext));
        w.u8(static_cast<uint8_t>(Op::DeliverNext));
        send(w, Op::SendResponder, "fine");
        w.u8(static_cast<uint8_t>(Op::DeliverNext));
    });
    make("reordered_and_replayed", [&](ByteWriter& w) {
        send(w, Op::SendResponder, "one");
        send(w, Op::SendResponder, "two");
        send(w, Op::SendResponder, "three");
        op(w, Op::Deliver, 2);
        op(w, Op::Deliver, 0);
        op(w, Op::Deliver, 0);
        op(w, Op::Deliver, 1);
        send(w, Op::SendInitiator, "back");
        op(w, Op::Deliver, 3);
        op(w, Op::Deliver, 3);
    });
    make("late_message_from_old_chain", [&](ByteWriter& w) {
        send(w, Op::SendResponder, "a1");
        send(w, Op::SendResponder, "a2");
        op(w, Op::Deliver, 0);
        send(w, Op::SendInitiator, "b1");
        op(w, Op::Deliver, 2);
        send(w, Op::SendResponder, "a3");
        op(w, Op::Deliver, 3);
        op(w, Op::Deliver, 1);
    });
    make("changed_then_honest", [&](ByteWriter& w) {
        send(w, Op::SendResponder, "payload");
        w.u8(static_cast<uint8_t>(Op::DeliverChanged)).u8(0);
        write_xor(w, 45, 0x01);
        w.u8(static_cast<uint8_t>(Op::DeliverChanged)).u8(0);
        write_xor(w, 36, 0x01);  // the header's pn
        op(w, Op::Deliver, 0);
    });
    make("forged_other_ad_reflected", [&](ByteWriter& w) {
        send(w, Op::SendResponder, "x");
        w.u8(static_cast<uint8_t>(Op::DeliverForged)).u8(0).u8(60).bytes(Bytes(60, 0x41));
        w.u8(static_cast<uint8_t>(Op::DeliverOtherAd)).u8(0).u8(7).bytes(as_bytes("velmora"));
        op(w, Op::Reflect, 0);
        op(w, Op::Deliver, 0);
    });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    FuzzRandom rng(ByteView(data, size));
    Session session(in);
    for (size_t i = 0; i < kMaxOps && !in.empty(); ++i) session.step();
    return 0;
}
