// The relay server: its settings, the request handling behind one lock, the
// snapshot file that survives restarts, and the serving loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/framing.hpp"
#include "base/runtime.hpp"
#include "bytes.hpp"
#include "relay/frame_budget.hpp"
#include "relay/relay_client.hpp"
#include "relay_store.hpp"

namespace velmora {

// A relay drops a connection that sends no complete request for this long.
inline constexpr std::chrono::seconds kRelayIdleTimeout{30};

// What a Blobs reply may hold: one whole frame body.
inline constexpr uint64_t kRelayReplyBudget = kMaxFrameBody;

struct RelaySettings {
    uint8_t pow_bits = kDefaultRelayPowBits;
    uint64_t ttl = kDefaultRelayTtl;
    RelayKey key;
    std::string data_path{kDefaultRelayDataPath};
};
// Reads the settings in their fixed order: difficulty, ttl, key, data path.
RelaySettings relay_settings_from_env();

// The snapshot file as the relay keeps it. A write round either writes the
// whole store through a temporary file that is synced and renamed into place,
// or appends the records of the changes made since the last round (a
// deposit's blob, or the removal of blobs that a pull or a sweep took out)
// to the file and then raises its count:
//
//   1. write the new records after the last counted one; sync;
//   2. write the new count over the first 4 bytes; sync.
//
// A reader takes exactly `count` records, so until step 2 reaches the disk
// the file reads as before (a torn or partial tail after the counted records
// is never read), and once it has, every new record is whole, having been
// synced in step 1. The count is 4 bytes in the file's first sector, which a
// disk writes whole or not at all. When changes keep coming, the sync of
// one round's records also carries the count of the round before, so a
// stream of rounds costs one sync each. An append needs the file that the
// last whole write renamed into place, its rename made durable; after any
// failure the next round writes the whole store again, and so does a round
// after which the file would hold more bytes of removed blobs and removals
// than of blobs still stored: a round writes in proportion to what changed,
// the whole writes together no more than what was removed.
//
// Test seams: VELMORA_RELAY_TEST_CRASH=<step>[@<n>] kills the process
// (SIGKILL) the n-th time (the first when no n is given) a round reaches that
// step, so that tests can stop the relay between any two of its writes.
// Steps: whole-half (half of the temporary file written), whole-written,
// whole-synced, renamed, whole-done (the directory synced), append-half,
// append-written, append-synced (the records synced), count-written,
// append-done (the count synced). VELMORA_RELAY_TEST_FAIL=dir-sync[@<n>]
// makes the n-th sync of the directory after a rename fail (EIO).
class RelaySnapshotFile {
public:
    explicit RelaySnapshotFile(std::string data_path);
    ~RelaySnapshotFile();
    RelaySnapshotFile(const RelaySnapshotFile&) = delete;
    RelaySnapshotFile& operator=(const RelaySnapshotFile&) = delete;

    const std::string& data_path() const noexcept { return data_path_; }
    // Whether `records` more can be appended to the file as it is.
    bool can_append(size_t records) const noexcept;
    // Writes the count and the records as the new whole file. On failure
    // prints the warning on standard error and returns false; the old file
    // stays as it was.
    [[nodiscard]] bool write_whole(std::span<const SnapshotRecord> records);
    // The steps of an append (can_append must hold), each false after a
    // failure, which it reports on standard error; the file then reads as it
    // did at its last synced count, or with records of a count written but
    // not known to be synced, and takes no more appends. add writes the
    // records after those written before; count_added writes the count that
    // covers them; sync makes what was written durable.
    [[nodiscard]] bool add(std::span<const SnapshotRecord> records);
    [[nodiscard]] bool count_added();
    [[nodiscard]] bool sync(std::string_view step);
    // The four in a row.
    [[nodiscard]] bool append(std::span<const SnapshotRecord> records);
    // Where the records of the file end (0 when it takes no appends).
    uint64_t end() const noexcept { return fd_ >= 0 ? end_ : 0; }
    // Bytes written to the disk since this object was made.
    uint64_t bytes_written() const noexcept { return written_; }

private:
    void forget() noexcept;
    // Reports errno's failure; the file takes no more appends.
    [[nodiscard]] bool failed() noexcept;
    // The test seam: ends the process here when it is armed for `step`.
    void reached(std::string_view step);
    // Writes `head` and then the records at offset, through a small buffer;
    // with the seam armed for `half_step`, only the first half of them, and
    // then ends the process.
    [[nodiscard]] bool write_records(int fd, uint64_t offset, ByteView head, std::span<const SnapshotRecord> records,
                                     std::string_view half_step);

    std::string data_path_;
    int fd_ = -1;         // the data file, after a whole write whose rename is durable
    uint64_t end_ = 0;    // where the records written so far end
    uint64_t count_ = 0;  // how many there are, counted or not yet
    uint64_t written_ = 0;
    std::string crash_step_;  // the test seam's step and the times left to reach it
    uint64_t crash_left_ = 0;
    std::string fail_step_;   // the failing seam's step and the times left to reach it
    uint64_t fail_left_ = 0;
};

// The relay's state, shared by every task behind one lock. The lock is held
// only around synchronous store work and the capture of what a snapshot
// round writes (records that share the blobs, never copies of them), never
// across I/O on a connection or the disk.
//
// Snapshots are written by one writer at a time on `blocking`, off the
// runtime's worker threads. Every change a snapshot must hold gets the next
// number in `changes`; a request waits (without blocking a thread) until a
// snapshot that holds its change is on disk. A round takes every change made
// before it starts, so one round answers all requests waiting by then.
struct RelayServerState {
    std::mutex mutex;
    RelayState state;
    std::string data_path;
    uint64_t changes = 0;  // guarded by `mutex`
    asio::any_io_executor blocking{runtime_blocking_executor()};

    RelayServerState() = default;
    RelayServerState(const RelayServerState&) = delete;
    RelayServerState& operator=(const RelayServerState&) = delete;
    // Waits for a running writer: it reads the store.
    ~RelayServerState();

    // Numbers a change that asks for the whole store to be written (the
    // first write after start-up); call with `mutex` held.
    uint64_t note_rewrite() noexcept {
        rewrite_ = true;
        pending_.clear();
        return ++changes;
    }
    // Numbers the removal of blobs just taken out of the store (by a pull or
    // a sweep: each with its queue, queue by queue); the round that holds it
    // writes their removal. A caller that need not wait for it (expired blobs
    // a pull dropped) just leaves it to the next round. Call with `mutex` held.
    uint64_t note_removed(std::vector<SnapshotRecord> removed);
    // Numbers the deposit just appended to the queue; call with `mutex` held.
    uint64_t note_deposit(const QueueId& queue_id);
    // Bytes the snapshot writer has written to the disk so far.
    uint64_t snapshot_bytes_written() const noexcept { return bytes_written_.load(); }

    // Completes with true once a snapshot holding change number `change` is
    // on disk, or with false when the write that was to hold it failed.
    template <class Token>
    auto async_durable(uint64_t change, Token&& token) {
        return asio::async_initiate<Token, void(bool)>(
            [this, change](auto handler) {
                wait_durable(change, std::make_unique<Answer<decltype(handler)>>(std::move(handler)));
            },
            token);
    }

private:
    // A waiting request's completion, answered from the writer's thread on the
    // request's own executor.
    struct Completion {
        virtual ~Completion() = default;
        virtual void complete(bool ok) && = 0;
    };
    template <class Handler>
    struct Answer final : Completion {
        explicit Answer(Handler h)
            : handler(std::move(h)),
              // Keeps the request's executor running until it is answered.
              work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
        void complete(bool ok) && override {
            asio::post(work, [h = std::move(handler), ok]() mutable { std::move(h)(ok); });
        }
        Handler handler;
        asio::any_io_executor work;
    };
    struct Waiter {
        uint64_t change;
        std::unique_ptr<Completion> done;
    };
    void wait_durable(uint64_t change, std::unique_ptr<Completion> done);
    void write_pending();

    // A change the next round must add to the file: a deposit's record, or
    // blobs removed from one queue.
    struct Pending {
        SnapshotRecord deposit;
        std::vector<SnapshotRecord> removed;  // not empty: a removal
    };
    // The changes made since the last round began, unless a whole write is
    // due anyway, and the bytes the store's blobs take as records. Guarded by
    // `mutex`.
    std::vector<Pending> pending_;
    bool rewrite_ = true;
    uint64_t live_bytes_ = 0;
    void rewrite_next() noexcept {
        rewrite_ = true;
        pending_.clear();
    }
    std::atomic<uint64_t> bytes_written_{0};

    std::unique_ptr<RelaySnapshotFile> file_;  // the writer's alone

    std::mutex writer_mutex_;  // guards the three below; never taken with `mutex`
    uint64_t durable_ = 0;     // the last change on disk
    bool writing_ = false;     // a writer runs on `blocking`
    std::condition_variable idle_;  // signalled when the writer ends
    std::vector<Waiter> waiters_;
};

struct RelayReply {
    uint8_t kind = 0;
    Bytes body;
    std::optional<std::string> log_line;  // printed on standard output after the reply
};
// Answers one request frame at relay time now; an accepted deposit and a pull
// that returned blobs are answered once the snapshot holding them is on disk.
// A deposit whose snapshot could not be written throws: it gets no reply.
asio::awaitable<RelayReply> relay_handle_request(RelayServerState& shared, Frame frame, uint64_t now);

// The snapshot file's bytes are serialize_relay_state / load_relay_snapshot
// (relay_store.hpp); here they are written to disk.
// The name the snapshot is written under before it is renamed into place: the
// data path's extension replaced by "tmp", never the data path itself.
std::string relay_snapshot_temp_path(const std::string& data_path);
// Writes the whole store, syncs and renames it into place; on failure prints
// the warning on standard error and returns false (the old file stays as it
// was).
[[nodiscard]] bool persist_relay_state(const RelayState& state, const std::string& data_path);

// Reads one request frame. Memory for the body is taken as its bytes arrive,
// never from the length its header announces, and within `budget`, which
// `handle` lets close this connection for room. Throws when the stream ends
// or fails, the framing is not ours, or the frame was closed for room.
asio::awaitable<Frame> read_request_frame(tcp::socket& socket, FrameBudget& budget, FrameBudget::Handle handle);

// Keeps a data file to one relay: an exclusive lock on the data path with
// ".lock" added, held until this object goes (or the process ends). A relay
// that overwrote another's snapshot would lose what that one acknowledged.
class RelayStoreLock {
public:
    // Throws, naming the data file, when another relay holds it.
    explicit RelayStoreLock(const std::string& data_path);
    ~RelayStoreLock();
    RelayStoreLock(const RelayStoreLock&) = delete;
    RelayStoreLock& operator=(const RelayStoreLock&) = delete;

private:
    int fd_ = -1;
};

// Loads the snapshot, binds, takes the data file's lock, prints the banner,
// then serves until the process ends. Returns only by throwing (a bad
// snapshot file or bind address, or a data file another relay holds).
asio::awaitable<void> relay_serve(std::string bind_addr, RelaySettings settings);

// Serves the connections `acceptor` takes, at most `cap` at once, their
// frames in progress within `frames`. Returns only by throwing.
asio::awaitable<void> relay_accept(tcp::acceptor& acceptor, std::shared_ptr<RelayServerState> shared, size_t cap,
                                   std::shared_ptr<FrameBudget> frames);

}  // namespace velmora
