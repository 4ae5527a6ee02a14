// The receiving side's files beside an offline channel (the spool, the
// skipped keys) and the opening of what a spool holds.
//
// Input: u8 mode, then
//   0 (spool): a spool content. It parses exactly when a reference reader of
//     the layout accepts it, and what parses writes back to the very input
//     (the layout leaves no freedom).
//   1 (skipped): u8 next of a receiving chain that holds one skipped key of
//     its own (at 0), then a skipped-keys content. A refused content leaves
//     the chain and the times exactly as they were; an accepted one adds
//     its keys (the chain's own key stays) and writes back to content that
//     is accepted again.
//   2 (open): u8 messages the contact sends (low 3 bits, each with a
//     prekey when bit 3 is set and one is left), then spool entries made of
//     u8 source (honest envelope by index, changed, forged), u8 kind. Then
//     open_spool; properties:
//      - no entry is left pulled, and at most kMaxKeptEnvelopes are kept;
//      - an opened entry holds an honest envelope, and its plaintext is the
//        one sent (an entry opened before keeps its plaintext);
//      - forged and changed envelopes never open, and the receiving chain
//        never passes the sender's;
//      - the entries end sorted by seq.
#include <algorithm>

#include "fuzz_util.hpp"
#include "offline_channel.hpp"
#include "offline_spool.hpp"

namespace velmora::fuzz {
namespace {

enum class Mode : uint8_t { Spool = 0, Skipped = 1, Open = 2 };
constexpr uint8_t kModes = 3;
constexpr size_t kMaxEntries = 24;
constexpr uint64_t kPrekeyExpires = 1'800'000'000;

const Identity& identity_of(int side) {
    static const Identity a = Identity::from_seed(std::array<uint8_t, 32>{0xa1});
    static const Identity b = Identity::from_seed(std::array<uint8_t, 32>{0xb2});
    return side == 0 ? a : b;
}

// The layout read another way: offsets over the whole input.
bool reference_spool(ByteView b) {
    if (b.size() < 5 || b[0] != kOfflineSpoolVersion) return false;
    const uint64_t count = load_be32(b.data() + 1);
    if (count > kMaxSpoolEntries) return false;
    size_t at = 5;
    uint64_t kept = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (b.size() - at < kSpoolEntryHeadSize) return false;
        const uint8_t kind = b[at];
        const uint64_t envelope = load_be32(b.data() + at + 17), plaintext = load_be32(b.data() + at + 21);
        if (kind > 2 || envelope > kMaxSpooledEnvelopeSize || plaintext > kMaxSpooledEnvelopeSize) return false;
        if (kind != 1 && plaintext != 0) return false;
        if (kind == 2 && ++kept > kMaxKeptEnvelopes) return false;
        at += kSpoolEntryHeadSize;
        if (b.size() - at < envelope + plaintext) return false;
        at += envelope + plaintext;
    }
    return at == b.size();
}

void spool(Input& in) {
    const Bytes content = in.rest();
    const auto entries = offline_spool_from_bytes(content);
    FUZZ_CHECK(entries.has_value() == reference_spool(content));
    if (!entries) return;
    const auto written = offline_spool_to_bytes(*entries);
    FUZZ_CHECK(written && written->get() == content);
}

void skipped(Input& in) {
    ReceiveChain chain;
    chain.chain_key = Secret<32>(std::array<uint8_t, 32>{3});
    chain.next = in.u8();
    chain.skipped.emplace(0, Secret<32>(std::array<uint8_t, 32>{4}));
    SkippedSince since{{0, 5}};
    const ReceiveChain before = chain;
    const SkippedSince since_before = since;
    const Bytes content = in.rest();
    if (!skipped_keys_from_bytes(chain, since, content)) {
        FUZZ_CHECK(chain == before);
        FUZZ_CHECK(since == since_before);
        return;
    }
    FUZZ_CHECK(chain.skipped.at(0) == before.skipped.at(0));
    FUZZ_CHECK(chain.next == before.next && chain.chain_key == before.chain_key);
    for (const auto& [n, key] : chain.skipped) FUZZ_CHECK(n < chain.next && since.contains(n));
    const auto written = skipped_keys_to_bytes(chain, since, 0);
    FUZZ_CHECK(written.has_value());
    ReceiveChain again;
    again.next = chain.next;
    SkippedSince again_since;
    FUZZ_CHECK(skipped_keys_from_bytes(again, again_since, written->get()));
    FUZZ_CHECK(again.skipped == chain.skipped && again_since == since);
}

struct Sent {
    Bytes envelope;
    Bytes plaintext;
};

void open(Input& in, ByteView input) {
    FuzzRandom rng(input);
    Secret<32> root;
    random_bytes(root.span());
    const PublicKey& a = identity_of(0).public_key();
    const PublicKey& b = identity_of(1).public_key();
    OfflineChannelState sender = fresh_offline_channel(root, a, b);
    OfflineChannelState receiver = fresh_offline_channel(root, b, a);
    std::vector<PrekeyBundle> bundles = prekeys_replenish(receiver.prekeys, identity_of(1), 2, kPrekeyExpires);

    const uint8_t plan = in.u8();
    std::vector<Sent> sent;
    for (uint8_t i = 0; i < (plan & 7); ++i) {
        std::optional<PrekeyBundle> bundle;
        if ((plan & 8) && !bundles.empty() && (i % 2 == 1)) {
            bundle = bundles.back();
            bundles.pop_back();
        }
        Bytes plaintext{static_cast<uint8_t>('a' + i), i};
        const auto envelope = offline_encrypt(sender, plaintext, bundle);
        FUZZ_CHECK(envelope.has_value());
        sent.push_back({*envelope, std::move(plaintext)});
    }

    std::vector<SpoolEntry> entries;
    std::vector<bool> honest_before;
    while (!in.empty() && entries.size() < kMaxEntries) {
        const uint8_t source = in.u8();
        const uint8_t kind = in.u8() % 3;
        SpoolEntry e;
        e.kind = static_cast<SpoolKind>(kind);
        e.time = in.u8();
        if (source < 0x80 && !sent.empty()) {
            e.envelope = sent[source % sent.size()].envelope;
            if (source & 0x40) tamper(in, e.envelope);
        } else {
            e.envelope = in.bytes(in.u8());
        }
        if (e.envelope.size() >= kEnvelopeSeqSize) e.seq = load_be64(e.envelope.data());
        // An entry opened before carries the plaintext it was opened to.
        if (e.kind == SpoolKind::Opened) e.plaintext = SecretBytes(Bytes{0xee});
        entries.push_back(std::move(e));
    }
    std::vector<Bytes> opened_before;
    for (const SpoolEntry& e : entries)
        if (e.kind == SpoolKind::Opened) opened_before.push_back(e.envelope);

    (void)open_spool(receiver, entries, 1000, 2000);

    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const SpoolEntry& e = entries[i];
        FUZZ_CHECK(e.kind != SpoolKind::Pulled);
        if (i > 0) FUZZ_CHECK(entries[i - 1].seq <= e.seq);
        if (e.kind == SpoolKind::Kept) ++kept;
        if (e.kind != SpoolKind::Opened) continue;
        if (e.plaintext.get() == Bytes{0xee} &&
            std::find(opened_before.begin(), opened_before.end(), e.envelope) != opened_before.end())
            continue;
        const auto honest = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.envelope == e.envelope; });
        FUZZ_CHECK(honest != sent.end());
        FUZZ_CHECK(e.plaintext.get() == honest->plaintext);
        FUZZ_CHECK(e.time == 2000);
    }
    FUZZ_CHECK(kept <= kMaxKeptEnvelopes);
    FUZZ_CHECK(receiver.receive_chain.next <= sender.send_chain.next);
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& body) {
        ByteWriter w;
        body(w);
        out.push_back({std::move(name), w.take()});
    };
    {
        std::vector<SpoolEntry> entries(3);
        entries[0].kind = SpoolKind::Pulled;
        entries[0].seq = 4;
        entries[0].envelope = Bytes(40, 1);
        entries[1].kind = SpoolKind::Opened;
        entries[1].seq = 2;
        entries[1].time = 1'700'000'000'000;
        entries[1].envelope = Bytes(30, 2);
        entries[1].plaintext = SecretBytes(Bytes{'h', 'i'});
        entries[2].kind = SpoolKind::Kept;
        entries[2].seq = 9;
        entries[2].envelope = Bytes(8, 3);
        const auto content = offline_spool_to_bytes(entries);
        make("spool_each_kind", [&](ByteWriter& w) { w.u8(static_cast<uint8_t>(Mode::Spool)).bytes(content->get()); });
    }
    {
        ReceiveChain chain;
        chain.chain_key = Secret<32>(std::array<uint8_t, 32>{9});
        chain_skip_to(chain, 4);
        const auto content = skipped_keys_to_bytes(chain, {{1, 77}}, 5);
        make("skipped_four_keys", [&](ByteWriter& w) {
            w.u8(static_cast<uint8_t>(Mode::Skipped)).u8(6).bytes(content->get());
        });
    }
    make("open_in_order_and_reversed", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Open)).u8(4);
        for (uint8_t i : {3, 0, 2, 1}) w.u8(i).u8(0).u8(0);
    });
    make("open_a_gap_before_a_prekey_message", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Open)).u8(8 | 4);
        for (uint8_t i : {1, 3, 2}) w.u8(i).u8(2).u8(0);
    });
    make("open_changed_forged_and_opened_before", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Open)).u8(3);
        w.u8(0x40).u8(0).u8(0);
        write_xor(w, 20, 1);
        w.u8(0x80).u8(0).u8(0).u8(9).bytes(Bytes(9, 0));
        w.u8(0).u8(1).u8(0);
        w.u8(0).u8(0).u8(0);
    });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (static_cast<Mode>(in.u8() % kModes)) {
        case Mode::Spool: spool(in); break;
        case Mode::Skipped: skipped(in); break;
        case Mode::Open: open(in, ByteView(data, size)); break;
    }
    return 0;
}
