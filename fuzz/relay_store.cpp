// The relay store under a sequence of requests, against a reference model:
// a plain list of (blob, stored_at) per queue and a set of every accepted
// request. After every step the store must hold exactly what the model
// holds, in the same order; every verdict must be the model's (skew, then
// capability, then work, then replay); every take or fetch must serve the
// model's blobs; and a budgeted reply must fit its budget.
//
// The clock only moves forward here, which makes the replay rule exact: a
// request identical to an accepted one (capability aside) is a replay for as
// long as it is not stale.
//
// Input: u8 flags (bit 0 gated, bits 1-2 work bits), u8 ttl,
// u8 skew (mod 64), then steps (see Step) with their arguments. A request is
// u8 queue (of 3), s8 ts offset from now, u8 nonce, u8 counter (0xFF: the
// first that solves the work), u8 capability kind (see Capability).
#include <deque>
#include <map>
#include <set>

#include "fuzz_util.hpp"
#include "relay_store.hpp"

namespace velmora::fuzz {
namespace {

// The clock starts here and only moves forward. Subtracting an InsertLoaded age (at most 255) or a
// negative ts offset (at least -128) therefore never wraps below zero.
constexpr uint64_t kStart = 1'700'000'000;
constexpr size_t kMaxSteps = 64;
// A counter byte of this value makes build search for a working counter, so 0xFF can never be sent
// as a literal counter.
constexpr uint8_t kSolve = 0xFF;
// The same key gates the store and computes every capability in build and expected_verdict.
// Capabilities are still computed when the store is not gated, and expected_verdict then ignores
// them.
constexpr std::array<uint8_t, 32> kRelayKey = {0x7e, 0x7e, 0x7e};
// work_done hashes this label first. Every BadPow verdict the model predicts depends on it
// matching the label relay_pow_preimage uses.
constexpr std::string_view kPowLabel = "velmora/v1/pow";

// The step byte is taken mod kSteps. The trailing comments give the bytes each step reads after
// it, in order.
enum class Step : uint8_t {
    Advance = 0,       // u8 seconds
    Deposit = 1,       // request, u8 length, blob
    Take = 2,          // request, budget
    Fetch = 3,         // request, budget
    Purge = 4,
    InsertLoaded = 5,  // u8 queue, u8 age, u8 length, blob
    Resend = 6,        // the last request again, byte for byte
    Snapshot = 7,      // snapshot, and reload it into a fresh store
};
constexpr uint8_t kSteps = 8;

// Right is the valid capability and Zero leaves the field default. OneBitOff differs from Right in
// one bit. ForAnotherOp is valid for a different op, so only the op binding makes it wrong.
enum class Capability : uint8_t { Right = 0, Zero = 1, OneBitOff = 2, ForAnotherOp = 3 };
constexpr uint8_t kCapabilities = 4;

// Any byte maps to one of three ids with every byte equal. For example, 4 gives all 0xA1 and 255
// gives all 0xA0.
QueueId queue_number(uint8_t i) {
    QueueId q;
    q.fill(static_cast<uint8_t>(0xA0 + i % 3));
    return q;
}

struct ModelBlob {
    Bytes blob;
    uint64_t stored_at;
    bool operator==(const ModelBlob&) const = default;
};

// Sent holds everything needed to repeat a request exactly, so Resend reuses the same built
// request, payload and budget. The payload is empty for take and fetch, and the budget is none for
// deposit.
struct Sent {
    RelayOp op;
    RelayRequest request;
    Bytes payload;
    std::optional<uint64_t> budget;
};

// Relay drives the real store and a model side by side from one input. Each step reads its bytes
// from in_, applies them to state_ and model_, and then checks they still agree. accepted_
// accumulates replay identities for the whole run.
class Relay {
public:
    // The header bytes are read in order: flags, ttl, skew. For example, flags 0x05 gives a gated
    // store needing 2 work bits, and skew 70 becomes 6.
    explicit Relay(Input& in) : in_(in) {
        const uint8_t flags = in_.u8();
        gated_ = (flags & 1) != 0;
        bits_ = static_cast<uint8_t>((flags >> 1) % 4);
        ttl_ = in_.u8();
        skew_ = in_.u8() % 64;
        configure(state_);
    }

    void step() {
        switch (static_cast<Step>(in_.u8() % kSteps)) {
            // Advance moves the clock forward by 0 to 255 seconds. Because the clock never goes
            // back, a stale identity in accepted_ can never become current again.
            case Step::Advance: now_ += in_.u8(); break;
            case Step::Deposit: {
                const RequestFields fields = read_request_fields();
                const Bytes blob = in_.bytes(in_.u8());
                run(Sent{RelayOp::Deposit, build(RelayOp::Deposit, fields, blob), blob, std::nullopt});
                break;
            }
            case Step::Take: serve(RelayOp::Take); break;
            case Step::Fetch: serve(RelayOp::Fetch); break;
            case Step::Purge:
                // The model drops the same expired blobs the purge should. It also erases emptied
                // queues, so check_store expects the store to keep no empty queue either.
                relay_purge(state_, now_);
                for (auto it = model_.begin(); it != model_.end();) {
                    std::erase_if(it->second, [&](const ModelBlob& b) { return expired(b); });
                    it = it->second.empty() ? model_.erase(it) : std::next(it);
                }
                break;
            case Step::InsertLoaded: {
                const QueueId q = queue_number(in_.u8());
                // The age is subtracted from now, so a loaded blob may already be past ttl when
                // inserted.
                const uint64_t stored_at = now_ - in_.u8();
                Bytes blob = in_.bytes(in_.u8());
                // The model gets its copy first because the blob is moved into the store on the
                // next line.
                model_[q].push_back(ModelBlob{blob, stored_at});
                relay_insert_loaded(state_, q, stored_at, std::move(blob));
                break;
            }
            case Step::Resend:
                if (last_) {
                    // The request is copied first because run assigns last_ from its argument,
                    // which would otherwise alias last_ itself.
                    const Sent again = *last_;
                    run(again);
                }
                break;
            case Step::Snapshot: check_snapshot(); break;
        }
        // The check runs after every step, Advance included, so any divergence is caught at the
        // step that caused it.
        check_store(state_);
    }

private:
    struct RequestFields {
        QueueId queue;
        uint64_t ts;
        uint64_t nonce;
        uint8_t counter;
        Capability capability;
    };

    // configure is applied both to state_ and to the fresh store in check_snapshot, so the
    // reloaded store judges expiry with the same settings. The relay key is set only when the
    // store is gated.
    void configure(RelayState& s) const {
        s.max_skew = skew_;
        s.ttl = ttl_;
        s.pow_bits = bits_;
        if (gated_) s.relay_key = Secret<32>(kRelayKey);
    }

    // Take and fetch carry an empty payload. The budget byte follows the request fields.
    void serve(RelayOp op) {
        const RequestFields fields = read_request_fields();
        const std::optional<uint64_t> budget = read_budget();
        run(Sent{op, build(op, fields, {}), {}, budget});
    }

    RequestFields read_request_fields() {
        RequestFields f;
        f.queue = queue_number(in_.u8());
        // The offset byte is read as signed and widened before the unsigned add. For example, 0xF6
        // gives now_ - 10 and 0x0B gives now_ + 11.
        f.ts = now_ + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(in_.u8())));
        f.nonce = in_.u8();
        f.counter = in_.u8();
        f.capability = static_cast<Capability>(in_.u8() % kCapabilities);
        return f;
    }

    // 0 means no budget; any other byte b gives (b-1)*3. So 20 gives 57, 2 gives 3, 80 gives 237,
    // and the largest budget is 762.
    std::optional<uint64_t> read_budget() {
        const uint8_t b = in_.u8();
        if (b == 0) return std::nullopt;
        return uint64_t{b - 1u} * 3;
    }

    RelayRequest build(RelayOp op, const RequestFields& f, ByteView payload) const {
        RelayRequest r;
        r.queue_id = f.queue;
        r.ts = f.ts;
        r.nonce = f.nonce;
        r.pow = f.counter;
        // The search tries counters upward from 0 over a preimage that binds the payload digest.
        // With at most 3 required bits, about one counter in eight passes.
        if (f.counter == kSolve) {
            const auto pre = relay_pow_preimage(op, r.queue_id, r.ts, r.nonce, relay_payload_digest(payload));
            for (r.pow = 0; !pow_ok(pre, bits_, r.pow); ++r.pow) {
            }
        }
        switch (f.capability) {
            case Capability::Right:
                r.capability = relay_capability(kRelayKey, op, r.queue_id, r.ts, r.nonce, r.pow, payload);
                break;
            case Capability::Zero: break;
            case Capability::OneBitOff:
                r.capability = relay_capability(kRelayKey, op, r.queue_id, r.ts, r.nonce, r.pow, payload);
                r.capability[31] ^= 1;
                break;
            case Capability::ForAnotherOp: {
                // Take gets Fetch's capability, while Fetch and Deposit both get Take's.
                const RelayOp other = op == RelayOp::Take ? RelayOp::Fetch : RelayOp::Take;
                r.capability = relay_capability(kRelayKey, other, r.queue_id, r.ts, r.nonce, r.pow, payload);
                break;
            }
        }
        return r;
    }

    // The work, computed here from its definition rather than through pow_ok.
    bool work_done(RelayOp op, const RelayRequest& r, ByteView payload) const {
        ByteWriter w;
        w.bytes(kPowLabel).u8(static_cast<uint8_t>(op)).bytes(r.queue_id).u64(r.ts).u64(r.nonce);
        w.bytes(sha256(payload)).u64(r.pow);
        const Hash32 h = sha256(w.buffer());
        unsigned zeros = 0;
        for (uint8_t byte : h) {
            if (byte != 0) {
                zeros += static_cast<unsigned>(__builtin_clz(byte)) - 24;
                break;
            }
            zeros += 8;
        }
        return zeros >= bits_;
    }

    // Each check returns before the next, in the order skew, capability, work, replay. An identity
    // is recorded only once all earlier checks pass, so a refused request never turns a later
    // identical one into a replay.
    RelayVerdict expected_verdict(const Sent& s) {
        const RelayRequest& r = s.request;
        // The distance is taken as an absolute value without unsigned wrap. It must exceed skew_
        // to be stale, so a ts exactly skew_ away is still judged.
        const uint64_t distance = r.ts > now_ ? r.ts - now_ : now_ - r.ts;
        if (distance > skew_) return RelayVerdict::Stale;
        if (gated_ && r.capability != relay_capability(kRelayKey, s.op, r.queue_id, r.ts, r.nonce, r.pow, s.payload))
            return RelayVerdict::BadCapability;
        if (!work_done(s.op, r, s.payload)) return RelayVerdict::BadPow;
        ByteWriter id;
        // The identity leaves out the capability, so resending with a different capability is
        // still a replay.
        id.u8(static_cast<uint8_t>(s.op)).bytes(r.queue_id).u64(r.ts).u64(r.nonce).u64(r.pow).bytes(sha256(s.payload));
        if (!accepted_.insert(id.take()).second) return RelayVerdict::Replay;
        return RelayVerdict::Accepted;
    }

    // A blob expires only once more than ttl_ seconds have passed. With ttl 20, a blob stored at t
    // is still served at t+20 and expired at t+21.
    bool expired(const ModelBlob& b) const { return now_ > b.stored_at && now_ - b.stored_at > ttl_; }

    // Indexes of the blobs a take or fetch serves: of the unexpired blobs
    // that could travel alone, the longest run from the front that fits.
    std::vector<size_t> model_served(const std::deque<ModelBlob>& q, std::optional<uint64_t> budget) const {
        std::vector<size_t> candidates;
        for (size_t i = 0; i < q.size(); ++i) {
            if (expired(q[i])) continue;
            if (budget && kBlobListCountSize + kBlobListEntryOverhead + q[i].blob.size() > *budget) continue;
            candidates.push_back(i);
        }
        if (!budget) return candidates;
        uint64_t size = kBlobListCountSize;
        size_t fit = 0;
        while (fit < candidates.size() && size + kBlobListEntryOverhead + q[candidates[fit]].blob.size() <= *budget)
            size += kBlobListEntryOverhead + q[candidates[fit++]].blob.size();
        candidates.resize(fit);
        return candidates;
    }

    void run(const Sent& s) {
        // last_ is set before judging, so a refused request can also be resent.
        last_ = s;
        // The verdict is computed before the store is called, and computing it already records an
        // accepted identity.
        const RelayVerdict expected = expected_verdict(s);
        if (s.op == RelayOp::Deposit) {
            FUZZ_CHECK(relay_deposit(state_, s.request, s.payload, now_) == expected);
            if (expected == RelayVerdict::Accepted) model_[s.request.queue_id].push_back(ModelBlob{s.payload, now_});
            return;
        }
        const RelayBlobs got = s.op == RelayOp::Take ? relay_take(state_, s.request, now_, s.budget)
                                                     : relay_fetch(state_, s.request, now_, s.budget);
        FUZZ_CHECK(got.verdict == expected);
        if (expected != RelayVerdict::Accepted) {
            FUZZ_CHECK(got.blobs.empty());
            return;
        }
        uint64_t encoded = kBlobListCountSize;
        for (const Bytes& b : got.blobs) encoded += kBlobListEntryOverhead + b.size();
        // An empty reply passes even when the count alone exceeds the budget, as with a budget of
        // 3.
        if (s.budget) FUZZ_CHECK(encoded <= *s.budget || got.blobs.empty());

        auto it = model_.find(s.request.queue_id);
        // A queue the model does not hold serves nothing, which covers both unknown and emptied
        // queues.
        if (it == model_.end()) {
            FUZZ_CHECK(got.blobs.empty());
            return;
        }
        std::deque<ModelBlob>& q = it->second;
        const std::vector<size_t> served = model_served(q, s.budget);
        FUZZ_CHECK(got.blobs.size() == served.size());
        for (size_t i = 0; i < served.size(); ++i) FUZZ_CHECK(got.blobs[i] == q[served[i]].blob);
        // A take removes the served blobs and also every expired blob in that queue, while a fetch
        // changes nothing. The store must match either way at check_store.
        if (s.op == RelayOp::Take) {
            std::deque<ModelBlob> kept;
            for (size_t i = 0; i < q.size(); ++i)
                if (!expired(q[i]) && std::find(served.begin(), served.end(), i) == served.end()) kept.push_back(q[i]);
            if (kept.empty())
                model_.erase(it);
            else
                q = std::move(kept);
        }
    }

    // The sizes match and every store id is found in the model, so both hold the same queues. Each
    // pair is compared in order by content and stored_at.
    void check_store(const RelayState& s) const {
        FUZZ_CHECK(s.queues.size() == model_.size());
        for (const auto& [id, q] : s.queues) {
            const auto it = model_.find(id);
            FUZZ_CHECK(it != model_.end());
            FUZZ_CHECK(q.size() == it->second.size());
            for (size_t i = 0; i < q.size(); ++i) {
                FUZZ_CHECK(*q[i].blob == it->second[i].blob);
                FUZZ_CHECK(q[i].stored_at == it->second[i].stored_at);
            }
        }
    }

    // The snapshot holds every blob, queue by queue in stored order: read
    // back into a fresh store, it gives the same store.
    void check_snapshot() const {
        const Bytes file = serialize_relay_state(state_);
        RelayState reloaded;
        configure(reloaded);
        size_t blobs = 0;
        for (const auto& [id, q] : model_) blobs += q.size();
        FUZZ_CHECK(load_relay_snapshot(reloaded, file) == blobs);
        check_store(reloaded);
    }

    Input& in_;
    bool gated_ = false;
    uint8_t bits_ = 0;
    uint64_t ttl_ = 0;
    uint64_t skew_ = 0;
    uint64_t now_ = kStart;
    RelayState state_;
    std::map<QueueId, std::deque<ModelBlob>> model_;
    std::set<Bytes> accepted_;
    std::optional<Sent> last_;
};

}  // namespace
}  // namespace velmora::fuzz

namespace velmora::fuzz {

// Each seed is written in the layout the constructor and step read. Every seeded request uses
// kSolve, so its work always passes.
std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, uint8_t flags, uint8_t ttl, uint8_t skew, auto&& steps) {
        ByteWriter w;
        w.u8(flags).u8(ttl).u8(skew);
        steps(w);
        out.push_back({std::move(name), w.take()});
    };
    // queue, ts offset, nonce, counter, capability kind
    auto request = [](ByteWriter& w, uint8_t queue, int8_t offset, uint8_t nonce, Capability cap) {
        w.u8(queue).u8(static_cast<uint8_t>(offset)).u8(nonce).u8(kSolve).u8(static_cast<uint8_t>(cap));
    };
    auto deposit = [&](ByteWriter& w, uint8_t queue, uint8_t nonce, std::string_view blob,
                       Capability cap = Capability::Right, int8_t offset = 0) {
        w.u8(static_cast<uint8_t>(Step::Deposit));
        request(w, queue, offset, nonce, cap);
        w.u8(static_cast<uint8_t>(blob.size())).bytes(blob);
    };
    auto serve = [&](ByteWriter& w, Step step, uint8_t queue, uint8_t nonce, uint8_t budget,
                     Capability cap = Capability::Right) {
        w.u8(static_cast<uint8_t>(step));
        request(w, queue, 0, nonce, cap);
        w.u8(budget);
    };
    auto step = [](ByteWriter& w, Step s) { w.u8(static_cast<uint8_t>(s)); };

    make("open_deposit_fetch_take", 0, 100, 30, [&](ByteWriter& w) {
        deposit(w, 0, 1, "first");
        deposit(w, 0, 2, "second");
        deposit(w, 1, 3, "other queue");
        serve(w, Step::Fetch, 0, 4, 0);
        serve(w, Step::Take, 0, 5, 0);
        serve(w, Step::Take, 0, 6, 0);
        step(w, Step::Snapshot);
    });
    // Flags 0x05 give a gated store with 2 work bits. Zero and OneBitOff deposits are
    // BadCapability, and the ForAnotherOp take is refused too.
    make("gated_with_work_and_bad_capabilities", 0x01 | (2 << 1), 100, 30, [&](ByteWriter& w) {
        deposit(w, 0, 1, "kept", Capability::Right);
        deposit(w, 0, 2, "refused", Capability::Zero);
        deposit(w, 0, 3, "refused", Capability::OneBitOff);
        serve(w, Step::Take, 0, 4, 0, Capability::ForAnotherOp);
        serve(w, Step::Take, 0, 5, 0, Capability::Right);
    });
    // With skew 10, offset 11 is Stale and offset -10 sits on the edge and is accepted, because
    // its payload differs. After advancing 5, the resend of that last request is 15 seconds away
    // and so Stale.
    make("replay_and_stale", 0, 100, 10, [&](ByteWriter& w) {
        deposit(w, 2, 9, "once");
        step(w, Step::Resend);
        deposit(w, 2, 9, "stale", Capability::Right, 11);
        deposit(w, 2, 9, "edge of skew", Capability::Right, -10);
        w.u8(static_cast<uint8_t>(Step::Advance)).u8(5);
        step(w, Step::Resend);
    });
    // The loaded blob is 25 seconds old against ttl 20, so it is already expired. After advancing
    // 20 the fetch still serves "old"; after one more second it expires, though the first snapshot
    // still holds it until the purge.
    make("expiry_purge_and_loaded", 0, 20, 63, [&](ByteWriter& w) {
        deposit(w, 0, 1, "old");
        w.u8(static_cast<uint8_t>(Step::InsertLoaded)).u8(1).u8(25).u8(6).bytes(as_bytes("loaded"));
        w.u8(static_cast<uint8_t>(Step::Advance)).u8(20);
        serve(w, Step::Fetch, 0, 2, 0);
        w.u8(static_cast<uint8_t>(Step::Advance)).u8(1);
        step(w, Step::Snapshot);
        step(w, Step::Purge);
        step(w, Step::Snapshot);
    });
    make("budgeted_takes", 0, 200, 30, [&](ByteWriter& w) {
        deposit(w, 0, 1, std::string(40, 'a'));
        deposit(w, 0, 2, std::string(200, 'b'));
        deposit(w, 0, 3, std::string(10, 'c'));
        serve(w, Step::Take, 0, 4, 20);  // budget 57: only the first fits
        serve(w, Step::Fetch, 0, 5, 2);  // budget 3: not even the count
        serve(w, Step::Take, 0, 6, 80);  // budget 237
        serve(w, Step::Take, 0, 7, 0);
    });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // Seeding from the whole input keeps the store's hash keys a function of the input alone, so a
    // run repeats exactly.
    FuzzRandom rng(ByteView(data, size));  // the store's hash keys
    Relay relay(in);
    // Each input runs at most kMaxSteps steps, stopping earlier once the input is used up.
    for (size_t i = 0; i < kMaxSteps && !in.empty(); ++i) relay.step();
    return 0;
}
