// The relay server's handling of request frames from the network, against a
// reference model of an open relay (plain lists of blobs per queue, the set
// of accepted requests). Frames are honest requests, large deposits that
// fill a whole frame, repeats of the last frame, or any kind and body.
// Properties of every reply:
//  - it fits one frame, and is Deposited, Blobs or Rejected;
//  - a frame of another kind is rejected as "unknown", a body shorter than a
//    request header as "malformed", a request the model refuses with the
//    model's verdict name; and then the store is exactly as before;
//  - a Blobs body reads back exactly (its count and entries, nothing after),
//    serves the model's blobs (the longest run from the front that fits a
//    frame, expired blobs skipped) and announces, for a pull, what a later
//    pull could still carry;
//  - after an accepted deposit, and after a pull that returned blobs, the
//    snapshot on disk restores the store as it now is; after anything else
//    it was not written.
// After every frame the store must hold exactly what the model holds.
//
// Input: u8 ttl, then steps (see Step) with their arguments.
#include <sys/stat.h>

#include <deque>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <set>

#include "base/profile.hpp"
#include "fuzz_util.hpp"
#include "relay/relay_server.hpp"

namespace velmora::fuzz {
namespace {

constexpr uint64_t kStart = 1'700'000'000;
constexpr size_t kMaxSteps = 24;
constexpr std::string_view kSnapshotName = "relay-snapshot.bin";

enum class Step : uint8_t {
    Request = 0,     // u8 kind (deposit, pull, peek), u8 queue, s8 ts offset, u8 nonce; deposit: u8 length, blob
    BigDeposit = 1,  // u8 queue, u8 nonce, u16 blob size (at most what one frame carries), u8 fill
    Raw = 2,         // u8 kind, u16 length, body
    Advance = 3,     // u8 seconds
    Resend = 4,      // the last frame again
};
constexpr uint8_t kSteps = 5;

QueueId queue_number(uint8_t i) {
    QueueId q;
    q.fill(static_cast<uint8_t>(0xC0 + i % 3));
    return q;
}

struct ModelBlob {
    Bytes blob;
    uint64_t stored_at;
};

class Relay {
public:
    explicit Relay(Input& in) : in_(in) {
        shared_.state.max_skew = kRelayMaxSkew;
        shared_.state.ttl = in_.u8();
        shared_.state.pow_bits = 0;
        shared_.data_path = scratch_dir() + "/" + std::string(kSnapshotName);
    }

    void step() {
        switch (static_cast<Step>(in_.u8() % kSteps)) {
            case Step::Request: {
                static constexpr FrameKind kKinds[3] = {FrameKind::Deposit, FrameKind::Pull, FrameKind::Peek};
                const FrameKind kind = kKinds[in_.u8() % 3];
                const QueueId queue = queue_number(in_.u8());
                const uint64_t ts = now_ + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(in_.u8())));
                const uint64_t nonce = in_.u8();
                const Bytes blob = kind == FrameKind::Deposit ? in_.bytes(in_.u8()) : Bytes{};
                handle(request_frame(kind, queue, ts, nonce, blob));
                break;
            }
            case Step::BigDeposit: {
                const QueueId queue = queue_number(in_.u8());
                const uint64_t nonce = in_.u8();
                const size_t size = in_.u16() % (kMaxFrameBody - kRelayRequestHeaderSize + 1);
                handle(request_frame(FrameKind::Deposit, queue, now_, nonce, Bytes(size, in_.u8())));
                break;
            }
            case Step::Raw: {
                Frame f;
                f.kind = in_.u8();
                f.body = in_.bytes(in_.u16());
                handle(std::move(f));
                break;
            }
            case Step::Advance: now_ += in_.u8(); break;
            case Step::Resend:
                if (last_) handle(*last_);
                break;
        }
        check_store();
    }

private:
    static Frame request_frame(FrameKind kind, const QueueId& queue, uint64_t ts, uint64_t nonce, ByteView blob) {
        RelayRequest r;
        r.queue_id = queue;
        r.ts = ts;
        r.nonce = nonce;
        ByteWriter body;
        body.bytes(encode_relay_request_header(r)).bytes(blob);
        return Frame{static_cast<uint8_t>(kind), body.take()};
    }

    bool expired(const ModelBlob& b) const { return now_ > b.stored_at && now_ - b.stored_at > shared_.state.ttl; }

    static uint64_t entry_size(const ModelBlob& b) { return kBlobListEntryOverhead + b.blob.size(); }

    // Indexes of the blobs one reply serves: of the unexpired blobs that could
    // travel alone, the longest run from the front that fits.
    std::vector<size_t> served(const std::deque<ModelBlob>& q) const {
        std::vector<size_t> out;
        uint64_t size = kBlobListCountSize;
        for (size_t i = 0; i < q.size(); ++i) {
            if (expired(q[i]) || kBlobListCountSize + entry_size(q[i]) > kRelayReplyBudget) continue;
            if (size + entry_size(q[i]) > kRelayReplyBudget) break;
            size += entry_size(q[i]);
            out.push_back(i);
        }
        return out;
    }

    RelayVerdict expected_verdict(RelayOp op, const RelayRequest& r, ByteView payload) {
        const uint64_t distance = r.ts > now_ ? r.ts - now_ : now_ - r.ts;
        if (distance > kRelayMaxSkew) return RelayVerdict::Stale;
        ByteWriter id;
        id.u8(static_cast<uint8_t>(op)).bytes(r.queue_id).u64(r.ts).u64(r.nonce).u64(r.pow).bytes(sha256(payload));
        if (!accepted_.insert(id.take()).second) return RelayVerdict::Replay;
        return RelayVerdict::Accepted;
    }

    // What tells one state of the snapshot file from the next: a write of
    // the whole store renames a new file into place, an appended deposit
    // grows the file. Zeros when there is no file.
    std::pair<ino_t, off_t> snapshot_identity() const {
        struct stat st{};
        if (::stat(shared_.data_path.c_str(), &st) != 0) return {0, 0};
        return {st.st_ino, st.st_size};
    }

    // After a write: the file restores the store as it is now (each queue's
    // blobs in order with their times; deposits are appended, so records of
    // different queues may interleave).
    void check_snapshot_written(std::pair<ino_t, off_t> before) const {
        FUZZ_CHECK(snapshot_identity() != before);
        const auto file = read_file(shared_.data_path);
        FUZZ_CHECK(file.has_value());
        RelayState back;
        FUZZ_CHECK(load_relay_snapshot(back, *file) == stored(shared_.state));
        FUZZ_CHECK(back.queues.size() == shared_.state.queues.size());
        for (const auto& [id, q] : back.queues) {
            const auto it = shared_.state.queues.find(id);
            FUZZ_CHECK(it != shared_.state.queues.end() && it->second.size() == q.size());
            for (size_t i = 0; i < q.size(); ++i) {
                FUZZ_CHECK(*q[i].blob == *it->second[i].blob);
                FUZZ_CHECK(q[i].stored_at == it->second[i].stored_at);
            }
        }
    }

    static size_t stored(const RelayState& s) {
        size_t n = 0;
        for (const auto& [id, q] : s.queues) n += q.size();
        return n;
    }

    void handle(Frame frame) {
        last_ = frame;
        const auto disk_before = snapshot_identity();
        // One request to its reply on a context of its own: a change is
        // answered once its snapshot write, on the blocking pool, is done.
        asio::io_context ioc;
        auto pending = asio::co_spawn(ioc, relay_handle_request(shared_, frame, now_), asio::use_future);
        ioc.run();
        const RelayReply reply = pending.get();
        FUZZ_CHECK(reply.body.size() <= kMaxFrameBody);
        // The store itself is held against the model after every step.
        auto rejected_as = [&](std::string_view reason) {
            FUZZ_CHECK(reply.kind == static_cast<uint8_t>(FrameKind::Rejected));
            FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(reply.body.data()), reply.body.size()) == reason);
            FUZZ_CHECK(snapshot_identity() == disk_before);
        };

        const auto kind = static_cast<FrameKind>(frame.kind);
        if (kind != FrameKind::Deposit && kind != FrameKind::Pull && kind != FrameKind::Peek)
            return rejected_as("unknown");
        if (frame.body.size() < kRelayRequestHeaderSize) return rejected_as("malformed");
        const RelayRequest request =
            decode_relay_request_header(std::span<const uint8_t, kRelayRequestHeaderSize>(frame.body.data(),
                                                                                         kRelayRequestHeaderSize));
        const ByteView payload = ByteView(frame.body).subspan(kRelayRequestHeaderSize);
        const RelayOp op = kind == FrameKind::Deposit ? RelayOp::Deposit
                           : kind == FrameKind::Pull  ? RelayOp::Take
                                                      : RelayOp::Fetch;
        // A pull or peek carries no payload; bytes after its header are not part of it.
        const RelayVerdict verdict = expected_verdict(op, request, op == RelayOp::Deposit ? payload : ByteView{});
        if (verdict != RelayVerdict::Accepted) return rejected_as(relay_verdict_name(verdict));

        if (op == RelayOp::Deposit) {
            FUZZ_CHECK(reply.kind == static_cast<uint8_t>(FrameKind::Deposited) && reply.body.empty());
            model_[request.queue_id].push_back(ModelBlob{Bytes(payload.begin(), payload.end()), now_});
            check_snapshot_written(disk_before);
            return;
        }

        FUZZ_CHECK(reply.kind == static_cast<uint8_t>(FrameKind::Blobs));
        const BlobListReply got = decode_blob_list(reply.body);
        FUZZ_CHECK(encode_blob_list(got.blobs, got.announced) == reply.body);
        std::deque<ModelBlob>& q = model_[request.queue_id];
        const std::vector<size_t> serve = served(q);
        FUZZ_CHECK(got.blobs.size() == serve.size());
        for (size_t i = 0; i < serve.size(); ++i) FUZZ_CHECK(got.blobs[i] == q[serve[i]].blob);
        if (op == RelayOp::Fetch) {
            FUZZ_CHECK(got.announced == serve.size());
            FUZZ_CHECK(snapshot_identity() == disk_before);
        } else {
            std::deque<ModelBlob> kept;
            for (size_t i = 0; i < q.size(); ++i)
                if (!expired(q[i]) && std::find(serve.begin(), serve.end(), i) == serve.end()) kept.push_back(q[i]);
            q = std::move(kept);
            size_t later = 0;
            for (const ModelBlob& b : q) later += kBlobListCountSize + entry_size(b) <= kRelayReplyBudget;
            FUZZ_CHECK(got.announced == serve.size() + later);
            if (serve.empty())
                FUZZ_CHECK(snapshot_identity() == disk_before);
            else
                check_snapshot_written(disk_before);
        }
        if (q.empty()) model_.erase(request.queue_id);
    }

    void check_store() const {
        FUZZ_CHECK(shared_.state.queues.size() == model_.size());
        for (const auto& [id, q] : shared_.state.queues) {
            const auto it = model_.find(id);
            FUZZ_CHECK(it != model_.end() && q.size() == it->second.size());
            for (size_t i = 0; i < q.size(); ++i) {
                FUZZ_CHECK(*q[i].blob == it->second[i].blob);
                FUZZ_CHECK(q[i].stored_at == it->second[i].stored_at);
            }
        }
    }

    Input& in_;
    RelayServerState shared_;
    uint64_t now_ = kStart;
    std::map<QueueId, std::deque<ModelBlob>> model_;
    std::set<Bytes> accepted_;
    std::optional<Frame> last_;
};

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, uint8_t ttl, auto&& fill) {
        ByteWriter w;
        w.u8(ttl);
        fill(w);
        out.push_back({std::move(name), w.take()});
    };
    auto request = [](ByteWriter& w, uint8_t kind, uint8_t queue, int8_t offset, uint8_t nonce) {
        w.u8(static_cast<uint8_t>(Step::Request)).u8(kind).u8(queue).u8(static_cast<uint8_t>(offset)).u8(nonce);
    };
    auto deposit = [&](ByteWriter& w, uint8_t queue, uint8_t nonce, std::string_view blob) {
        request(w, 0, queue, 0, nonce);
        w.u8(static_cast<uint8_t>(blob.size())).bytes(blob);
    };
    auto big = [](ByteWriter& w, uint8_t queue, uint8_t nonce, uint16_t size) {
        w.u8(static_cast<uint8_t>(Step::BigDeposit)).u8(queue).u8(nonce).u16(size).u8('b');
    };
    auto step = [](ByteWriter& w, Step s) { w.u8(static_cast<uint8_t>(s)); };

    make("deposit_peek_pull", 200, [&](ByteWriter& w) {
        deposit(w, 0, 1, "one"); deposit(w, 0, 2, "two"); deposit(w, 1, 3, "other");
        request(w, 2, 0, 0, 4); request(w, 1, 0, 0, 5); request(w, 1, 0, 0, 6);
    });
    make("replay_and_stale", 200, [&](ByteWriter& w) {
        deposit(w, 0, 1, "once"); step(w, Step::Resend);
        w.u8(static_cast<uint8_t>(Step::Advance)).u8(250);
        w.u8(static_cast<uint8_t>(Step::Advance)).u8(100);
        step(w, Step::Resend);
    });
    // Two deposits that fill a frame each: one pull carries only the first
    // and announces the second.
    make("full_frames_split_over_pulls", 200, [&](ByteWriter& w) {
        big(w, 2, 1, static_cast<uint16_t>(kMaxFrameBody - kRelayRequestHeaderSize));
        big(w, 2, 2, static_cast<uint16_t>(kMaxFrameBody - kRelayRequestHeaderSize));
        request(w, 1, 2, 0, 3); request(w, 1, 2, 0, 4); request(w, 1, 2, 0, 5);
    });
    make("expired_then_pulled", 10, [&](ByteWriter& w) {
        deposit(w, 0, 1, "old");
        w.u8(static_cast<uint8_t>(Step::Advance)).u8(11);
        deposit(w, 0, 2, "new");
        request(w, 2, 0, 0, 3); request(w, 1, 0, 0, 4);
    });
    make("odd_frames", 200, [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Step::Raw)).u8(static_cast<uint8_t>(FrameKind::Hello)).u16(0);
        w.u8(static_cast<uint8_t>(Step::Raw)).u8(static_cast<uint8_t>(FrameKind::Pull)).u16(87).bytes(Bytes(87, 0));
        w.u8(static_cast<uint8_t>(Step::Raw)).u8(static_cast<uint8_t>(FrameKind::Peek)).u16(88).bytes(Bytes(88, 0));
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
    clear_scratch_dir("relay-snapshot");
    Input in(data, size);
    FuzzRandom rng(ByteView(data, size));  // the store's hash keys
    Relay relay(in);
    for (size_t i = 0; i < kMaxSteps && !in.empty(); ++i) relay.step();
    return 0;
}
