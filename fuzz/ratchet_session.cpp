// Two live double-ratchet states talking, with the wire under the fuzzer's
// control: messages are sent by either side, then delivered in any order,
// again (replay), changed, with other associated data, back to their own
// sender, or made up from nothing. Properties:
//  - a message decrypts only if it is byte for byte one the peer sent, for
//    the first time, and then to the very plaintext that was sent;
//  - a refused message leaves the receiving state byte-identical (keys,
//    counters, skipped keys and their order);
//  - whether an honest message is accepted, and what the receiver then
//    keeps (current peer key, receiving count, number of skipped keys), is
//    what a reference model of the receiving side says: a key stored for the
//    message opens it once; a new peer key is a DH step that first stores the
//    rest of the current chain up to the header's pn; a gap of more than
//    kMaxSkip is refused; an old peer key or a consumed number is refused;
//    beyond kMaxSkippedKeys the oldest stored keys go. Bursts of many
//    messages reach the window's edge and the cap.
//
// Input: operations (see Op) with their arguments.
#include <deque>
#include <set>
#include <string_view>

#include "fuzz_util.hpp"
#include "ratchet.hpp"

namespace velmora::fuzz {
namespace {

constexpr std::string_view kChatAd = "velmora/chat";
constexpr size_t kMaxOps = 64;
// A burst sends 1 to 16 messages, or with a count byte from kLongBurst up
// some 250 to 265, around the skip window's edge (long ones are slow, so
// they are rare). A run sends at most kMaxSent.
constexpr uint8_t kLongBurst = 0xF0;
constexpr size_t kLongBurstBase = kMaxSkip - 8;
constexpr size_t kMaxSent = 2500;
static_assert(kLongBurstBase + 9 == kMaxSkip + 1 && kMaxSent > kMaxSkippedKeys);

size_t burst_size(uint8_t count) {
    return count < kLongBurst ? count % 16 + 1 : kLongBurstBase + (count - kLongBurst);
}

enum class Op : uint8_t {
    SendInitiator = 0,  // u8 length, plaintext
    SendResponder = 1,  // u8 length, plaintext
    Deliver = 2,        // u16 index of a sent message
    DeliverChanged = 3, // u16 index, a change (see tamper())
    DeliverForged = 4,  // u8 party, u8 length, wire bytes
    DeliverOtherAd = 5, // u16 index, u8 length, associated data
    Reflect = 6,        // u16 index: back to the message's own sender
    DeliverNext = 7,    // the oldest message not yet delivered
    Burst = 8,          // u8 party, u8 count (see burst_size)
};
constexpr uint8_t kOps = 9;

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

// The receiving side of one party, for honest messages only (their keys
// come in order: a peer key is new only when it is the peer's next one).
class ReceiverModel {
public:
    ReceiverModel() = default;
    explicit ReceiverModel(const RatchetPublicKey& peer) : peer_(peer) {}

    // Whether the message is accepted; the model moves on only then.
    bool receive(const RatchetHeader& h) {
        ReceiverModel next = *this;
        if (!next.take(h)) return false;
        *this = std::move(next);
        return true;
    }

    bool matches(const RatchetState& s) const {
        return s.peer_public == peer_ && s.receiving_chain_key.has_value() == has_chain_ && s.nr == nr_ &&
               s.skipped.size() == stored_.size();
    }

private:
    bool take(const RatchetHeader& h) {
        const SkippedKeyId id{h.ratchet_public, h.n};
        if (stored_.erase(id) == 1) {
            std::erase(order_, id);
            return true;
        }
        if (peer_ != h.ratchet_public) {
            if (old_keys_.count(h.ratchet_public) != 0) return false;
            if (uint64_t{h.pn} > uint64_t{nr_} + kMaxSkip) return false;
            if (has_chain_) store_up_to(h.pn);
            if (peer_) old_keys_.insert(*peer_);
            peer_ = h.ratchet_public;
            has_chain_ = true;
            nr_ = 0;
        }
        if (h.n < nr_ || uint64_t{h.n} > uint64_t{nr_} + kMaxSkip) return false;
        store_up_to(h.n);
        nr_ = h.n + 1;
        return true;
    }

    void store_up_to(uint32_t until) {
        for (; nr_ < until; ++nr_) {
            const SkippedKeyId id{*peer_, nr_};
            stored_.insert(id);
            order_.push_back(id);
            if (order_.size() > kMaxSkippedKeys) {
                stored_.erase(order_.front());
                order_.pop_front();
            }
        }
    }

    std::optional<RatchetPublicKey> peer_;
    bool has_chain_ = false;
    uint32_t nr_ = 0;
    std::set<RatchetPublicKey> old_keys_;
    std::set<SkippedKeyId> stored_;
    std::deque<SkippedKeyId> order_;  // oldest first
};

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
        const auto handshake_public = x25519_public(handshake_secret);
        parties_[0] = ratchet_init_receiver(shared, handshake_secret, handshake_public);
        parties_[1] = ratchet_init_sender(shared, handshake_public);
        models_[1] = ReceiverModel(parties_[0].own_public);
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
            case Op::Burst: {
                const size_t from = in_.u8() & 1;
                const size_t count = burst_size(in_.u8());
                for (size_t i = 0; i < count; ++i) {
                    const uint8_t number[2] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
                    send(from, number);
                }
                break;
            }
        }
    }

private:
    void send(size_t from) { send(from, in_.bytes(in_.u8())); }

    void send(size_t from, ByteView plaintext) {
        RatchetState& s = parties_[from];
        // The initiator must hear first; a run stops sending at kMaxSent.
        if (!s.sending_chain_key || sent_.size() >= kMaxSent) return;
        const uint32_t n = s.ns;
        const RatchetMessage m = ratchet_encrypt(s, plaintext, as_bytes(kChatAd));
        FUZZ_CHECK(m.header.n == n && s.ns == n + 1);
        FUZZ_CHECK(m.header.ratchet_public == s.own_public);
        FUZZ_CHECK(m.ciphertext.size() == plaintext.size() + kAeadTagSize);
        sent_.push_back(Sent{1 - from, wire_of(m), Bytes(plaintext.begin(), plaintext.end())});
    }

    Sent* pick() {
        if (sent_.empty()) return nullptr;
        return &sent_[in_.u16() % sent_.size()];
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
        } else {
            FUZZ_CHECK(state == before);
        }
        if (match != nullptr) FUZZ_CHECK(models_[to].receive(message->header) == plaintext.has_value());
        FUZZ_CHECK(models_[to].matches(state));
    }

    Input& in_;
    std::array<RatchetState, 2> parties_;
    std::array<ReceiverModel, 2> models_;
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
    auto op = [](ByteWriter& w, Op o, uint16_t index) { w.u8(static_cast<uint8_t>(o)).u16(index); };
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
        w.u8(static_cast<uint8_t>(Op::DeliverChanged)).u16(0);
        write_xor(w, 45, 0x01);
        w.u8(static_cast<uint8_t>(Op::DeliverChanged)).u16(0);
        write_xor(w, 36, 0x01);  // the header's pn
        op(w, Op::Deliver, 0);
    });
    make("forged_other_ad_reflected", [&](ByteWriter& w) {
        send(w, Op::SendResponder, "x");
        w.u8(static_cast<uint8_t>(Op::DeliverForged)).u8(0).u8(60).bytes(Bytes(60, 0x41));
        w.u8(static_cast<uint8_t>(Op::DeliverOtherAd)).u16(0).u8(7).bytes(as_bytes("velmora"));
        op(w, Op::Reflect, 0);
        op(w, Op::Deliver, 0);
    });
    // The skip window's edge: message 256 of a fresh chain is taken, 257 is not.
    make("burst_to_the_window_edge", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Op::Burst)).u8(1).u8(kLongBurst + 10);  // 258 messages
        op(w, Op::Deliver, 257);
        op(w, Op::Deliver, 256);
        op(w, Op::Deliver, 0);
        op(w, Op::Deliver, 257);
    });
    // Eight chains of 256 skipped keys each: the 48 oldest are dropped.
    make("skipped_keys_over_the_cap", [&](ByteWriter& w) {
        constexpr uint16_t kRound = 258;  // 257 burst messages and one reply
        for (uint16_t r = 0; r < 8; ++r) {
            w.u8(static_cast<uint8_t>(Op::Burst)).u8(1).u8(kLongBurst + 9);  // 257 messages
            op(w, Op::Deliver, static_cast<uint16_t>(r * kRound + 256));
            send(w, Op::SendInitiator, "r");
            op(w, Op::Deliver, static_cast<uint16_t>(r * kRound + 257));
        }
        op(w, Op::Deliver, 0);
        op(w, Op::Deliver, 47);
        op(w, Op::Deliver, 48);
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
