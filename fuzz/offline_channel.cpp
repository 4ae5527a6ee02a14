// The offline channel: the content of its file, and two live channel states
// exchanging envelopes through a wire the fuzzer controls.
//
// Input: u8 mode, then
//   0 (file): u8 cutoff, then a channel file's content. It parses exactly
//     when a reference reader of the layout accepts it; what parses writes
//     back to content that parses to the same state, and to the very input
//     exactly when the input's prekey records ascend strictly by id, none is
//     at or below the cutoff and every delivered flag is 0 or 1 (the only
//     freedoms the layout leaves).
//   1 (live): u8 prekeys of each side (two bits each), then operations (see
//     Op). Properties:
//      - an envelope opens only if it is byte for byte one the other side
//        made, for the first time, and then to the very plaintext sent; any
//        other bytes are refused as a bad envelope;
//      - a refused envelope leaves the receiving state byte-identical
//        (chains, skipped keys, prekeys, outbox, envelope keys);
//      - an honest envelope not opened yet whose number is the receiving
//        chain's next opens (prekey messages included);
//      - a state written to its file and read back is the same state but for
//        the skipped keys, which the file does not keep.
#include "fuzz_util.hpp"
#include "offline_channel.hpp"

namespace velmora::fuzz {
namespace {

enum class Mode : uint8_t { File = 0, Live = 1 };
constexpr uint8_t kModes = 2;

enum class Op : uint8_t {
    Send = 0,            // u8 sender, u8 flags (bit 0: with a prekey), u8 length, plaintext
    Deliver = 1,         // u16 index of an envelope
    DeliverChanged = 2,  // u16 index, a change (see tamper())
    DeliverForged = 3,   // u8 receiver, u16 length, bytes
    DeliverNext = 4,     // u8 receiver: its oldest envelope not opened yet
    Reload = 5,          // u8 side: its state through its file and back
    Reflect = 6,         // u16 index: back to its own sender
};
constexpr uint8_t kOps = 7;
constexpr size_t kMaxOps = 48;
constexpr size_t kOutboxKept = 4;
constexpr uint64_t kPrekeyExpires = 1'800'000'000;

constexpr std::array<uint8_t, 32> kRoot = {0x40, 0x0f};

const Identity& identity_of(int side) {
    static const Identity a = Identity::from_seed(std::array<uint8_t, 32>{0xa1});
    static const Identity b = Identity::from_seed(std::array<uint8_t, 32>{0xb2});
    return side == 0 ? a : b;
}

// ---- file ----

struct Layout {
    bool ok = false;
    bool canonical = false;
};

// The layout read another way: byte offsets over the whole input.
Layout reference_layout(ByteView b, uint64_t cutoff) {
    Layout out;
    size_t at = kOfflineChannelHeadSize;
    if (b.size() < at || b[0] != kOfflineChannelVersion) return out;
    const uint64_t prekeys = load_be32(b.data() + at - 4);
    if (prekeys > kMaxStoredPrekeys || b.size() - at < prekeys * kPrekeyRecordSize + 4) return out;
    bool canonical = true;
    for (uint64_t i = 0; i < prekeys; ++i, at += kPrekeyRecordSize) {
        if (load_be64(b.data() + at + kPrekeyIdSize) <= cutoff) canonical = false;
        if (i > 0 && !std::lexicographical_compare(b.begin() + at - kPrekeyRecordSize,
                                                   b.begin() + at - kPrekeyRecordSize + kPrekeyIdSize,
                                                   b.begin() + at, b.begin() + at + kPrekeyIdSize))
            canonical = false;
    }
    const uint64_t entries = load_be32(b.data() + at);
    at += 4;
    if (entries > kMaxOutboxEntries) return out;
    for (uint64_t i = 0; i < entries; ++i) {
        if (b.size() - at < kOutboxEntryHeadSize) return out;
        if (b[at + 8] > 1) canonical = false;
        const uint64_t length = load_be32(b.data() + at + 9);
        at += kOutboxEntryHeadSize;
        if (length > kMaxOfflineEnvelopeSize || b.size() - at < length) return out;
        at += length;
    }
    out.ok = at == b.size();
    out.canonical = canonical;
    return out;
}

void file(Input& in) {
    const uint8_t cutoff = in.u8();
    const Bytes content = in.rest();
    const PublicKey& own = identity_of(0).public_key();
    const PublicKey& peer = identity_of(1).public_key();
    const auto state = offline_channel_from_bytes(kRoot, own, peer, cutoff, content);
    const Layout layout = reference_layout(content, cutoff);
    FUZZ_CHECK(state.has_value() == layout.ok);
    if (!state) return;
    FUZZ_CHECK(state->send_envelope_key == offline_envelope_key(kRoot, own));
    FUZZ_CHECK(state->receive_envelope_key == offline_envelope_key(kRoot, peer));
    const auto written = offline_channel_to_bytes(*state);
    FUZZ_CHECK(written.has_value());
    FUZZ_CHECK((written->get() == content) == layout.canonical);
    const auto again = offline_channel_from_bytes(kRoot, own, peer, cutoff, written->get());
    FUZZ_CHECK(again && *again == *state);
}

// ---- live ----

struct Envelope {
    int from = 0;
    uint64_t seq = 0;
    Bytes wire;
    Bytes plaintext;
    bool opened = false;
};

class Channel {
public:
    explicit Channel(Input& in) : in_(in) {
        // Drawn for this input alone: envelopes of other inputs never open here.
        random_bytes(root_.span());
        const PublicKey& a = identity_of(0).public_key();
        const PublicKey& b = identity_of(1).public_key();
        side_[0] = fresh_offline_channel(root_, a, b);
        side_[1] = fresh_offline_channel(root_, b, a);
        const uint8_t counts = in_.u8();
        for (int s = 0; s < 2; ++s) {
            // Each side publishes to the other: the bundles travel, the secrets stay.
            bundles_[1 - s] = prekeys_replenish(side_[s].prekeys, identity_of(s), (counts >> (2 * s)) % 4,
                                                kPrekeyExpires);
        }
    }

    void step() {
        switch (static_cast<Op>(in_.u8() % kOps)) {
            case Op::Send: send(); break;
            case Op::Deliver:
                if (!sent_.empty()) {
                    const Envelope& e = sent_[in_.u16() % sent_.size()];
                    deliver(1 - e.from, e.wire);
                }
                break;
            case Op::DeliverChanged:
                if (!sent_.empty()) {
                    const Envelope& e = sent_[in_.u16() % sent_.size()];
                    Bytes wire = e.wire;
                    tamper(in_, wire);
                    deliver(1 - e.from, wire);
                }
                break;
            case Op::DeliverForged: {
                const int to = in_.u8() % 2;
                deliver(to, in_.bytes(in_.u16()));
                break;
            }
            case Op::DeliverNext: {
                const int to = in_.u8() % 2;
                for (const Envelope& e : sent_) {
                    if (e.from != to && !e.opened) {
                        deliver(to, e.wire);
                        break;
                    }
                }
                break;
            }
            case Op::Reload: reload(in_.u8() % 2); break;
            case Op::Reflect:
                if (!sent_.empty()) {
                    const Envelope& e = sent_[in_.u16() % sent_.size()];
                    deliver(e.from, e.wire);
                }
                break;
        }
    }

private:
    void send() {
        const int from = in_.u8() % 2;
        const bool with_prekey = (in_.u8() & 1) != 0;
        const Bytes plaintext = in_.bytes(in_.u8());
        OfflineChannelState& s = side_[from];
        std::optional<PrekeyBundle> bundle;
        if (with_prekey && !bundles_[from].empty()) {
            bundle = bundles_[from].back();
            bundles_[from].pop_back();  // one use only
        }
        const uint64_t seq = s.send_chain.next;
        const auto wire = offline_encrypt(s, plaintext, bundle);
        FUZZ_CHECK(wire.has_value());
        FUZZ_CHECK(s.send_chain.next == seq + 1 && load_be64(wire->data()) == seq);
        FUZZ_CHECK((wire->size() - kEnvelopeSeqSize - kAeadTagSize) % kFramePadBlock == 0);
        if (s.outbox.size() == kOutboxKept) s.outbox.erase(s.outbox.begin());
        s.outbox.push_back(OutboxEntry{*wire, seq, (plaintext.size() & 1) != 0});
        sent_.push_back(Envelope{from, seq, *wire, plaintext, false});
    }

    void deliver(int to, ByteView wire) {
        Envelope* honest = nullptr;
        for (Envelope& e : sent_)
            if (e.from != to && std::equal(wire.begin(), wire.end(), e.wire.begin(), e.wire.end())) honest = &e;
        OfflineChannelState& s = side_[to];
        const OfflineChannelState before = s;
        const OfflineResult result = offline_decrypt(s, wire);
        if (!result) FUZZ_CHECK(s == before);
        if (honest == nullptr) {
            FUZZ_CHECK(!result && result.error() == OfflineError::BadEnvelope);
            return;
        }
        if (honest->opened) {
            FUZZ_CHECK(!result);
            return;
        }
        if (honest->seq == before.receive_chain.next) FUZZ_CHECK(result.ok());
        if (!result) return;
        FUZZ_CHECK(result.plaintext() == honest->plaintext);
        honest->opened = true;
    }

    void reload(int side) {
        OfflineChannelState& s = side_[side];
        const auto content = offline_channel_to_bytes(s);
        FUZZ_CHECK(content.has_value());
        const PublicKey& own = identity_of(side).public_key();
        const PublicKey& peer = identity_of(1 - side).public_key();
        auto loaded = offline_channel_from_bytes(root_, own, peer, 0, content->get());
        FUZZ_CHECK(loaded.has_value());
        OfflineChannelState expected = s;
        expected.receive_chain.skipped.clear();
        FUZZ_CHECK(*loaded == expected);
        s = std::move(*loaded);
    }

    Input& in_;
    Secret<32> root_;
    OfflineChannelState side_[2];
    std::vector<PrekeyBundle> bundles_[2];  // bundles_[s]: what side s may send with
    std::vector<Envelope> sent_;
};

void live(Input& in, ByteView input) {
    FuzzRandom rng(input);  // root, prekeys and encapsulations
    Channel channel(in);
    for (size_t i = 0; i < kMaxOps && !in.empty(); ++i) channel.step();
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& body) {
        ByteWriter w;
        body(w);
        out.push_back({std::move(name), w.take()});
    };
    auto op = [](ByteWriter& w, Op o) { w.u8(static_cast<uint8_t>(o)); };
    auto send = [&](ByteWriter& w, uint8_t from, bool prekey, std::string_view text) {
        op(w, Op::Send);
        w.u8(from).u8(prekey ? 1 : 0).u8(static_cast<uint8_t>(text.size())).bytes(text);
    };
    auto deliver = [&](ByteWriter& w, uint16_t i) { op(w, Op::Deliver); w.u16(i); };

    {
        FuzzRandom rng(1);
        const PublicKey& a = identity_of(0).public_key();
        const PublicKey& b = identity_of(1).public_key();
        OfflineChannelState s = fresh_offline_channel(kRoot, a, b);
        OfflineChannelState peer = fresh_offline_channel(kRoot, b, a);
        prekeys_replenish(s.prekeys, identity_of(0), 2, kPrekeyExpires);
        const auto e0 = offline_encrypt(s, as_bytes("first"), std::nullopt);
        const auto e1 = offline_encrypt(s, as_bytes("second"), std::nullopt);
        s.outbox.push_back(OutboxEntry{*e0, 0, true});
        s.outbox.push_back(OutboxEntry{*e1, 1, false});
        (void)offline_decrypt(peer, *e1);
        const auto content = offline_channel_to_bytes(s);
        make("file_prekeys_and_outbox", [&](ByteWriter& w) {
            w.u8(static_cast<uint8_t>(Mode::File)).u8(0).bytes(content->get());
        });
        const auto fresh = offline_channel_to_bytes(peer);
        make("file_fresh_after_a_message", [&](ByteWriter& w) {
            w.u8(static_cast<uint8_t>(Mode::File)).u8(0).bytes(fresh->get());
        });
    }

    make("live_in_order_both_ways", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Live)).u8(0);
        send(w, 0, false, "hi"); send(w, 1, false, "hello"); send(w, 0, false, "bye");
        deliver(w, 0); deliver(w, 1); deliver(w, 2);
    });
    make("live_prekey_messages", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Live)).u8(0x05);  // one prekey each
        send(w, 0, true, "with prekey"); send(w, 0, false, "after it"); send(w, 1, true, "back");
        deliver(w, 1);  // before the mix: refused
        deliver(w, 0); deliver(w, 1); deliver(w, 0); deliver(w, 2);
    });
    make("live_reordered_reloaded_replayed", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Live)).u8(0x01);
        for (const char* t : {"a", "b", "c", "d"}) send(w, 0, false, t);
        deliver(w, 2);
        op(w, Op::Reload); w.u8(1);
        deliver(w, 0); deliver(w, 3); deliver(w, 3);
        op(w, Op::Reload); w.u8(0);
    });
    make("live_changed_forged_reflected", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Live)).u8(0x04);
        send(w, 1, true, "p");
        op(w, Op::DeliverChanged); w.u16(0); write_xor(w, 7, 0x01);  // the sequence number
        op(w, Op::DeliverChanged); w.u16(0); write_xor(w, 40, 0x20);
        op(w, Op::DeliverChanged); w.u16(0); write_truncate(w, 8);
        op(w, Op::DeliverForged); w.u8(0).u16(3).bytes(Bytes{1, 2, 3});
        op(w, Op::Reflect); w.u16(0);
        op(w, Op::DeliverNext); w.u8(0);
    });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (static_cast<Mode>(in.u8() % kModes)) {
        case Mode::File: file(in); break;
        case Mode::Live: live(in, ByteView(data, size)); break;
    }
    return 0;
}
