// The offline symmetric chain of one direction, live: a sending chain and the
// receiving chain that follows it, with the wire under the fuzzer's control
// (messages delivered in any order, again, changed, or made up). Properties:
//  - a message opens only if it is byte for byte one the sender made, for the
//    first time, and then to the very plaintext sent;
//  - a refused message leaves the receiving chain byte-identical (key, next,
//    every skipped key);
//  - the verdict on every message, honest or not, is what a model of the
//    receiving side says: Malformed for 8 bytes or fewer or a version other
//    than 1; below next without a stored key OldOrDuplicate; more than 2000
//    above next TooFarAhead; otherwise it opens exactly when it is the
//    sender's message of that number, not yet opened, and AuthFailed when
//    not. Opening n >= next stores keys for next..n-1 and moves next to
//    n + 1; opening a stored number uses its key up. The chain's next and the
//    numbers of its stored keys must be the model's after every step.
//
// Input: operations (see Op) with their arguments.
#include <set>

#include "fuzz_util.hpp"
#include "offline_chain.hpp"

namespace velmora::fuzz {
namespace {

constexpr size_t kMaxOps = 64;
// Long runs reach the skip window's edge: a count byte from kLongRun on sends
// kMaxChainSkip - 8 + (count - kLongRun) messages. A run sends at most kMaxSent.
constexpr uint8_t kLongRun = 0xF0;
constexpr size_t kMaxSent = 2100;

enum class Op : uint8_t {
    Send = 0,            // u8 length, plaintext
    Deliver = 1,         // u16 index of a sent message
    DeliverChanged = 2,  // u16 index, a change (see tamper())
    DeliverForged = 3,   // u8 length, bytes
    Run = 4,             // u8 count: that many messages sent, none delivered
    DeliverLast = 5,     // the newest message sent
};
constexpr uint8_t kOps = 6;

struct Sent {
    Bytes wire;
    Bytes plaintext;
};

class Chains {
public:
    explicit Chains(ByteView input) {
        const Hash32 start = sha256(input);
        send_.chain_key = Secret<32>(start);
        receive_.chain_key = Secret<32>(start);
    }

    void step(Input& in) {
        switch (static_cast<Op>(in.u8() % kOps)) {
            case Op::Send: send(in.bytes(in.u8())); break;
            case Op::Deliver:
                if (!sent_.empty()) deliver(sent_[in.u16() % sent_.size()].wire);
                break;
            case Op::DeliverChanged:
                if (!sent_.empty()) {
                    Bytes wire = sent_[in.u16() % sent_.size()].wire;
                    tamper(in, wire);
                    deliver(wire);
                }
                break;
            case Op::DeliverForged: deliver(in.bytes(in.u8())); break;
            case Op::Run: {
                const uint8_t count = in.u8();
                const size_t n = count < kLongRun ? count % 32 + 1 : kMaxChainSkip - 8 + (count - kLongRun);
                for (size_t i = 0; i < n; ++i) send({});
                break;
            }
            case Op::DeliverLast:
                if (!sent_.empty()) deliver(sent_.back().wire);
                break;
        }
        FUZZ_CHECK(receive_.next == next_);
        FUZZ_CHECK(receive_.skipped.size() == stored_.size());
        for (const auto& [n, key] : receive_.skipped) FUZZ_CHECK(stored_.count(n) == 1);
    }

private:
    void send(Bytes plaintext) {
        if (sent_.size() >= kMaxSent) return;
        const uint64_t n = send_.next;
        Bytes wire = chain_encrypt(send_, plaintext);
        FUZZ_CHECK(send_.next == n + 1 && wire.size() == kChainMessageOverhead + plaintext.size());
        FUZZ_CHECK(load_be64(wire.data() + 1) == n);
        sent_.push_back(Sent{std::move(wire), std::move(plaintext)});
    }

    // The model's verdict, without changing the model.
    OfflineError expected_error(ByteView wire, bool& opens) const {
        opens = false;
        if (wire.size() <= 8 || wire[0] != kChainMessageVersion) return OfflineError::Malformed;
        const uint64_t n = load_be64(wire.data() + 1);
        if (n < next_ && stored_.count(n) == 0) return OfflineError::OldOrDuplicate;
        if (n >= next_ && n - next_ > kMaxChainSkip) return OfflineError::TooFarAhead;
        opens = n < sent_.size() && std::equal(wire.begin(), wire.end(), sent_[n].wire.begin(), sent_[n].wire.end());
        return OfflineError::AuthFailed;
    }

    void deliver(ByteView wire) {
        bool opens = false;
        const OfflineError error = expected_error(wire, opens);
        const ReceiveChain before = receive_;
        const OfflineResult result = chain_decrypt(receive_, wire);
        FUZZ_CHECK(result.ok() == opens);
        if (!result) {
            FUZZ_CHECK(result.error() == error);
            FUZZ_CHECK(receive_ == before);
            return;
        }
        const uint64_t n = load_be64(wire.data() + 1);
        FUZZ_CHECK(result.plaintext() == sent_[n].plaintext);
        if (n < next_) {
            stored_.erase(n);
        } else {
            for (uint64_t i = next_; i < n; ++i) stored_.insert(i);
            next_ = n + 1;
        }
    }

    SendChain send_;
    ReceiveChain receive_;
    std::vector<Sent> sent_;
    // The model of the receiving side.
    uint64_t next_ = 0;
    std::set<uint64_t> stored_;
};

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& body) {
        ByteWriter w;
        body(w);
        out.push_back({std::move(name), w.take()});
    };
    auto op = [](ByteWriter& w, Op o) { w.u8(static_cast<uint8_t>(o)); };
    auto send = [&](ByteWriter& w, std::string_view text) {
        op(w, Op::Send);
        w.u8(static_cast<uint8_t>(text.size())).bytes(text);
    };
    auto deliver = [&](ByteWriter& w, uint16_t i) { op(w, Op::Deliver); w.u16(i); };

    make("in_order", [&](ByteWriter& w) {
        send(w, "one"); send(w, "two"); send(w, "");
        deliver(w, 0); deliver(w, 1); deliver(w, 2);
    });
    make("reordered_and_replayed", [&](ByteWriter& w) {
        for (const char* t : {"a", "b", "c", "d"}) send(w, t);
        deliver(w, 3); deliver(w, 1); deliver(w, 1); deliver(w, 0); deliver(w, 3); deliver(w, 2);
    });
    make("changed_number_version_and_tag", [&](ByteWriter& w) {
        send(w, "x"); send(w, "y");
        op(w, Op::DeliverChanged); w.u16(0); write_xor(w, 8, 0x01);   // number 0 -> 1
        op(w, Op::DeliverChanged); w.u16(0); write_xor(w, 0, 0x03);   // version
        op(w, Op::DeliverChanged); w.u16(1); write_xor(w, 20, 0x80);  // tag
        op(w, Op::DeliverChanged); w.u16(1); write_truncate(w, 8);
        deliver(w, 1); deliver(w, 0);
    });
    make("forged_short_and_far", [&](ByteWriter& w) {
        op(w, Op::DeliverForged); w.u8(9).u8(1).u64(0);
        op(w, Op::DeliverForged); w.u8(25).u8(1).u64(2001).bytes(Bytes(16, 0));
        op(w, Op::DeliverForged); w.u8(8).u8(1).bytes(Bytes(7, 0));
    });
    // 2002 messages: the last is one past the window, the one before it at its edge.
    make("run_to_the_window_edge", [&](ByteWriter& w) {
        op(w, Op::Run); w.u8(kLongRun + 10);
        op(w, Op::DeliverLast);
        deliver(w, 2000); deliver(w, 0); deliver(w, 1999);
        op(w, Op::DeliverLast);
    });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Chains chains(ByteView(data, size));
    for (size_t i = 0; i < kMaxOps && !in.empty(); ++i) chains.step(in);
    return 0;
}
