// The relay server: one store behind one lock, a task per connection, a
// sweeper that expires blobs, and a snapshot file that survives restarts.
#include "relay/relay_server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>

#include "base/commands.hpp"
#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "base/test_seam.hpp"
#include "base/timeout.hpp"
#include "base/connection_slots.hpp"
#include "relay/frame_budget.hpp"

namespace velmora {

namespace {

constexpr std::chrono::seconds kSweepPeriod{600};
// After a failed accept (descriptors exhausted, say) the relay waits this long
// and accepts again rather than stopping.
constexpr std::chrono::milliseconds kAcceptRetryPause{250};
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// How long a connection may wait between requests; a test may set less.
std::chrono::steady_clock::duration idle_limit() {
    return test_time_limit("VELMORA_TEST_RELAY_WAIT_SECONDS", kRelayIdleTimeout);
}

uint32_t saturate_u32(uint64_t v) { return v > kU32Max ? static_cast<uint32_t>(kU32Max) : static_cast<uint32_t>(v); }

// What one write call carries at most: the records are gathered into a
// buffer of this size rather than encoded whole.
constexpr size_t kSnapshotWriteBuffer = 1 << 20;

constexpr std::string_view kCrashEnv = "VELMORA_RELAY_TEST_CRASH";
constexpr std::string_view kFailEnv = "VELMORA_RELAY_TEST_FAIL";

// Blobs still queued after a pull that a later pull could carry: unexpired and
// small enough for one reply on their own.
uint64_t deliverable_left(const RelayState& state, const QueueId& queue_id, uint64_t now) {
    const auto it = state.queues.find(queue_id);
    if (it == state.queues.end()) return 0;
    uint64_t n = 0;
    for (const StoredBlob& b : it->second) {
        const uint64_t age = now > b.stored_at ? now - b.stored_at : 0;
        const uint64_t entry = kBlobListCountSize + kBlobListEntryOverhead + static_cast<uint64_t>(b.blob->size());
        if (age <= state.ttl && entry <= kRelayReplyBudget) ++n;
    }
    return n;
}

RelayReply rejected(std::string_view reason, std::optional<std::string> log = std::nullopt) {
    return RelayReply{static_cast<uint8_t>(FrameKind::Rejected), Bytes(reason.begin(), reason.end()), std::move(log)};
}

// Logging must not end the task: it allocates, and may run out of memory too.
void log_request_failure(const char* text) noexcept {
    try {
        err_line(text);
    } catch (...) {
    }
}

}  // namespace

asio::awaitable<Frame> read_request_frame(tcp::socket& socket, FrameBudget& budget, FrameBudget::Handle handle) {
    constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
    std::array<uint8_t, kFrameHeaderSize> header;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kAsTuple);
    if (ec) throw io_error(ec);
    const uint32_t length = check_frame_header(header);
    Frame frame;
    frame.kind = header[1];
    if (length == 0) co_return frame;

    // The header's length is a claim, not a cost: memory is taken for bytes
    // that are in, in steps, and only as the budget allows.
    FrameCharge charge(budget, std::move(handle), length);
    // Declared after the charge, so that a read that fails frees the body
    // before the charge gives its bytes back.
    Bytes body;
    while (body.size() < length) {
        auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, kAsTuple);
        if (wait_ec) throw io_error(wait_ec);
        boost::system::error_code available_ec;
        const size_t available = socket.available(available_ec);
        if (available_ec) throw io_error(available_ec);
        const size_t got = body.size();
        const size_t in = std::min<size_t>(length - got, available);
        // Readable with nothing to read: the end of the stream, which the
        // read below reports (or a byte that came after all).
        const size_t want = std::max<size_t>(in, 1);
        const uint64_t steps = (got + want + kFrameBodyStep - 1) / kFrameBodyStep;
        const size_t capacity =
            std::max(body.capacity(), static_cast<size_t>(std::min<uint64_t>(steps * kFrameBodyStep, length)));
        if (!charge.reserve(got + in, capacity)) throw Error("closed to make room for faster frames");
        body.reserve(capacity);
        body.resize(got + want);
        auto [read_ec, read] = co_await socket.async_read_some(asio::buffer(body.data() + got, want), kAsTuple);
        body.resize(got + read);
        if (read_ec) throw io_error(read_ec);
    }
    if (!charge.finish()) throw Error("closed to make room for faster frames");
    frame.body = std::move(body);
    co_return frame;
}

namespace {

// Closes a connection's socket if it is still there; called on its strand.
std::function<void()> closer(const std::shared_ptr<tcp::socket>& socket) {
    return [weak = std::weak_ptr<tcp::socket>(socket)] {
        if (auto victim = weak.lock()) {
            boost::system::error_code ignored;
            victim->close(ignored);
        }
    };
}

asio::awaitable<void> relay_connection(std::shared_ptr<tcp::socket> socket, std::shared_ptr<RelayServerState> shared,
                                       std::shared_ptr<FrameBudget> frames, ConnectionRegistration registration) {
    for (;;) {
        Frame frame;
        try {
            FrameBudget::Handle handle{socket->get_executor(), closer(socket)};
            frame = co_await with_timeout(read_request_frame(*socket, *frames, std::move(handle)), idle_limit(),
                                          "idle connection");
        } catch (...) {
            co_return;  // closed, evicted, idle, or not our framing: drop without a reply
        }
        // Closed to make room while the request arrived: it is dropped before
        // it reaches the store, so no pull loses blobs to a closed socket.
        if (!registration.begin_request()) co_return;
        RelayReply reply;
        try {
            reply = co_await relay_handle_request(*shared, std::move(frame), unix_now());
        } catch (const std::bad_alloc&) {
            log_request_failure("[relay] request dropped: out of memory");
            co_return;
        } catch (const std::exception& e) {
            // No reply: the request's outcome is unknown to the client, which
            // may ask again.
            try {
                err_line(std::string("[relay] request dropped: ") + error_chain_text(e));
            } catch (...) {
            }
            co_return;
        } catch (...) {
            log_request_failure("[relay] request dropped: unknown error");
            co_return;
        }
        bool sent = true;
        try {
            co_await with_timeout(write_frame(*socket, reply.kind, reply.body), kRelayIoTimeout, "reply write");
        } catch (...) {
            sent = false;
        }
        if (reply.log_line) out_line(*reply.log_line);
        if (!sent || !registration.begin_wait()) co_return;
    }
}

asio::awaitable<void> relay_sweeper(std::shared_ptr<RelayServerState> shared) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
    bool first = true;
    for (;;) {
        co_await timer.async_wait(asio::use_awaitable);
        uint64_t change = 0;
        {
            std::lock_guard lock(shared->mutex);
            std::vector<SnapshotRecord> removed;
            relay_purge(shared->state, unix_now(), &removed);
            // The first tick writes the whole store: what start-up read, with
            // any damage or removals it held, becomes one clean file that
            // later rounds append to. Later ticks write only what expired.
            if (first)
                change = shared->note_rewrite();
            else if (!removed.empty())
                change = shared->note_removed(std::move(removed));
        }
        first = false;
        // A failed write has been reported; the next tick or request tries again.
        if (change != 0) (void)co_await shared->async_durable(change, asio::use_awaitable);
        timer.expires_at(timer.expiry() + kSweepPeriod);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

RelaySettings relay_settings_from_env() {
    RelaySettings s;
    s.pow_bits = relay_pow_from_env();
    s.ttl = relay_ttl_from_env();
    s.key = relay_key_from_env();
    s.data_path = relay_data_path_from_env();
    return s;
}

// ---------------------------------------------------------------------------
// Snapshot

std::string relay_snapshot_temp_path(const std::string& data_path) {
    const size_t slash = data_path.rfind('/');
    const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view name = std::string_view(data_path).substr(name_at);
    std::string tmp;
    if (name.empty() || name == "." || name == "..") {
        tmp = data_path + ".tmp";
    } else {
        // A leading dot starts a hidden name, not an extension.
        const size_t dot = name.rfind('.');
        const size_t stem = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
        tmp = data_path.substr(0, name_at) + std::string(name.substr(0, stem)) + ".tmp";
    }
    // A data path that already ends in ".tmp" must not be written in place.
    if (tmp == data_path) tmp += ".tmp";
    return tmp;
}

bool persist_relay_state(const RelayState& state, const std::string& data_path) {
    RelaySnapshotFile file(data_path);
    return file.write_whole(relay_snapshot(state));
}

namespace {

// A seam's "<step>[@<n>]": the step and the n-th time (1 when not given).
void read_seam(std::string_view env, std::string& step, uint64_t& left) {
    const char* v = std::getenv(std::string(env).c_str());
    if (v == nullptr) return;
    const std::string_view spec(v);
    const size_t at = spec.find('@');
    step = std::string(spec.substr(0, at));
    left = 1;
    if (at != std::string_view::npos)
        if (auto n = parse_decimal(spec.substr(at + 1), std::numeric_limits<uint64_t>::max())) left = *n;
}

}  // namespace

RelaySnapshotFile::RelaySnapshotFile(std::string data_path) : data_path_(std::move(data_path)) {
    read_seam(kCrashEnv, crash_step_, crash_left_);
    read_seam(kFailEnv, fail_step_, fail_left_);
}

RelaySnapshotFile::~RelaySnapshotFile() { forget(); }

void RelaySnapshotFile::forget() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    end_ = 0;
    count_ = 0;
}

void RelaySnapshotFile::reached(std::string_view step) {
    if (crash_left_ == 0 || step != crash_step_) return;
    if (--crash_left_ == 0) ::raise(SIGKILL);
}

bool RelaySnapshotFile::can_append(size_t records) const noexcept {
    return fd_ >= 0 && count_ + records <= kSnapshotMaxRecords;
}

bool RelaySnapshotFile::write_records(int fd, uint64_t offset, ByteView head, std::span<const SnapshotRecord> records,
                                      std::string_view half_step) {
    const uint64_t total = head.size() + snapshot_records_size(records);
    // The seam armed for this pass: half of the bytes, then the end.
    const bool halt = crash_left_ == 1 && crash_step_ == half_step;
    const uint64_t stop = halt ? total / 2 : total;
    Bytes buffer;
    buffer.reserve(static_cast<size_t>(std::min<uint64_t>(stop, kSnapshotWriteBuffer)));
    uint64_t written = 0;
    const auto flush = [&]() {
        if (!pwrite_all_fd(fd, offset + written, buffer)) return false;
        written += buffer.size();
        written_ += buffer.size();
        buffer.clear();
        return true;
    };
    const auto put = [&](ByteView data) {
        while (!data.empty() && written + buffer.size() < stop) {
            const uint64_t room = std::min<uint64_t>(kSnapshotWriteBuffer - buffer.size(), stop - written - buffer.size());
            const size_t n = static_cast<size_t>(std::min<uint64_t>(room, data.size()));
            buffer.insert(buffer.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
            data = data.subspan(n);
            if (buffer.size() == kSnapshotWriteBuffer && !flush()) return false;
        }
        return true;
    };
    if (!put(head)) return false;
    for (const SnapshotRecord& r : records)
        if (!put(snapshot_record_header(r)) || !put(*r.blob)) return false;
    if (!flush()) return false;
    reached(half_step);
    return true;
}

bool RelaySnapshotFile::write_whole(std::span<const SnapshotRecord> records) {
    // The open file is about to be replaced: appends go to the new one.
    forget();
    const std::string tmp = relay_snapshot_temp_path(data_path_);
    int fd = -1;
    try {
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw os_error(errno);
        const SnapshotCountField count = snapshot_count_field(records.size());
        if (!write_records(fd, 0, count, records, "whole-half")) throw os_error(errno);
        reached("whole-written");
        // On disk before the rename, so a crash leaves the old snapshot or
        // the new one, never a torn file under the data path.
        if (::fsync(fd) != 0) throw os_error(errno);
        reached("whole-synced");
        if (::rename(tmp.c_str(), data_path_.c_str()) != 0) throw os_error(errno);
    } catch (const std::exception& e) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        err_line(std::string("[relay] WARNING: could not persist state: ") + e.what());
        return false;
    }
    reached("renamed");
    // Makes the rename durable. Until it is, a crash may bring the old file
    // back, without what this one holds and with what it no longer holds: the
    // write has failed, for every request it was to answer, and the next
    // round writes the whole store again (later rounds append only to a file
    // whose rename is durable).
    bool synced = sync_parent_directory(data_path_);
    if (synced && fail_left_ != 0 && fail_step_ == "dir-sync" && --fail_left_ == 0) {
        errno = EIO;
        synced = false;
    }
    if (!synced) {
        const int err = errno;
        ::close(fd);
        err_line(std::string("[relay] WARNING: could not persist state: ") + os_error(err).what());
        return false;
    }
    reached("whole-done");
    fd_ = fd;
    end_ = kSnapshotCountSize + snapshot_records_size(records);
    count_ = records.size();
    return true;
}

bool RelaySnapshotFile::failed() noexcept {
    const int err = errno;
    // The file may hold more than it counts, or a count not known to be on
    // disk: the next round writes the whole store again.
    forget();
    try {
        err_line(std::string("[relay] WARNING: could not persist state: ") + os_error(err).what());
    } catch (...) {
    }
    return false;
}

bool RelaySnapshotFile::add(std::span<const SnapshotRecord> records) {
    if (!can_append(records.size())) return false;
    if (!write_records(fd_, end_, {}, records, "append-half")) return failed();
    end_ += snapshot_records_size(records);
    count_ += records.size();
    reached("append-written");
    return true;
}

bool RelaySnapshotFile::count_added() {
    if (fd_ < 0) return false;
    // The caller synced the records before: only now may the count cover them.
    if (!pwrite_all_fd(fd_, 0, snapshot_count_field(count_))) return failed();
    written_ += kSnapshotCountSize;
    reached("count-written");
    return true;
}

bool RelaySnapshotFile::sync(std::string_view step) {
    if (fd_ < 0) return false;
    if (::fdatasync(fd_) != 0) return failed();
    reached(step);
    return true;
}

bool RelaySnapshotFile::append(std::span<const SnapshotRecord> records) {
    return add(records) && sync("append-synced") && count_added() && sync("append-done");
}

uint64_t RelayServerState::note_deposit(const QueueId& queue_id) {
    const StoredBlob& b = state.queues.at(queue_id).back();
    live_bytes_ += kSnapshotRecordFixedSize + b.blob->size();
    if (!rewrite_) pending_.push_back(Pending{SnapshotRecord{queue_id, b.stored_at, b.blob}, {}});
    return ++changes;
}

uint64_t RelayServerState::note_removed(std::vector<SnapshotRecord> removed) {
    for (const SnapshotRecord& r : removed) {
        const uint64_t size = kSnapshotRecordFixedSize + r.blob->size();
        live_bytes_ -= std::min(live_bytes_, size);
    }
    if (!rewrite_) {
        // One removal per queue, in the order the blobs left it.
        auto from = removed.begin();
        while (from != removed.end()) {
            auto to = std::find_if(from, removed.end(),
                                   [&](const SnapshotRecord& r) { return r.queue_id != from->queue_id; });
            pending_.push_back(Pending{{}, std::vector<SnapshotRecord>(std::make_move_iterator(from),
                                                                       std::make_move_iterator(to))});
            from = to;
        }
    }
    return ++changes;
}

RelayServerState::~RelayServerState() {
    std::unique_lock lock(writer_mutex_);
    idle_.wait(lock, [this] { return !writing_; });
}

void RelayServerState::wait_durable(uint64_t change, std::unique_ptr<Completion> done) {
    bool start = false;
    {
        std::lock_guard lock(writer_mutex_);
        if (durable_ < change) {
            waiters_.push_back(Waiter{change, std::move(done)});
            start = !std::exchange(writing_, true);
        }
    }
    // Already on disk: answered at once, though never inside this call.
    if (done) std::move(*done).complete(true);
    if (start) asio::post(blocking, [this] { write_pending(); });
}

// The writer: runs on `blocking` until no request waits. Each round takes the
// waiters present and writes what the store holds now beyond the file (which
// holds every change those waiters made, and any made since): the records of
// the deposits made since the last round, or the whole store. An appended
// round whose count is written while more requests wait leaves its count's
// sync to the next round's sync, which answers it too.
void RelayServerState::write_pending() {
    // Waiters of the round whose count awaits the next sync, and what it covers.
    std::vector<Waiter> counted;
    uint64_t counted_covering = 0;
    for (;;) {
        std::vector<Waiter> batch;
        {
            std::lock_guard lock(writer_mutex_);
            batch.swap(waiters_);
        }
        uint64_t covering = 0;
        std::vector<SnapshotRecord> records;
        bool ok = false;          // this round's changes are on disk
        bool counted_ok = false;  // the earlier round's count is on disk
        bool pending = false;     // this round's count awaits the next round's sync
        uint64_t written_before = 0;
        try {
            if (!file_ || file_->data_path() != data_path) file_ = std::make_unique<RelaySnapshotFile>(data_path);
            written_before = file_->bytes_written();
            bool whole = false;
            std::vector<Pending> changed;
            {
                // Only the records are taken under the lock; they share the
                // blobs, which are written after it is released.
                std::lock_guard lock(mutex);
                covering = changes;
                uint64_t added_records = 0, added_bytes = 0;
                for (const Pending& p : pending_) {
                    if (p.removed.empty()) {
                        ++added_records;
                        added_bytes += kSnapshotRecordFixedSize + p.deposit.blob->size();
                    } else {
                        added_records += (p.removed.size() + kSnapshotMaxRemovalEntries - 1) / kSnapshotMaxRemovalEntries;
                        added_bytes += snapshot_removal_size(p.removed.size());
                    }
                }
                // Bytes of removed blobs and of removals the file would hold.
                const uint64_t end = file_->end() + added_bytes;
                const uint64_t dead = end - std::min(end, kSnapshotCountSize + live_bytes_);
                whole = rewrite_ || !file_->can_append(static_cast<size_t>(added_records)) || dead > live_bytes_;
                if (whole) {
                    records = relay_snapshot(state);
                    live_bytes_ = snapshot_records_size(records);
                    pending_.clear();
                    rewrite_ = false;
                } else {
                    changed.swap(pending_);
                }
            }
            // Removals are hashed here, off the lock.
            for (Pending& p : changed) {
                if (p.removed.empty()) {
                    records.push_back(std::move(p.deposit));
                } else {
                    for (SnapshotRecord& r : snapshot_removal_records(p.removed.front().queue_id, p.removed))
                        records.push_back(std::move(r));
                }
            }
            changed = {};
            if (whole) {
                if (!counted.empty()) counted_ok = file_->sync("append-done");
                ok = file_->write_whole(records);
                // The whole store holds the earlier round's changes as well.
                counted_ok = counted_ok || ok;
            } else if (records.empty()) {
                // Nothing new: only the earlier round's count is left to sync.
                ok = counted.empty() || file_->sync("append-done");
                counted_ok = ok;
            } else {
                // The sync of these records carries the earlier count too.
                ok = file_->add(records) && file_->sync("append-synced");
                counted_ok = ok;
                ok = ok && file_->count_added();
                if (ok) {
                    bool more = false;
                    {
                        std::lock_guard lock(writer_mutex_);
                        more = !waiters_.empty();
                    }
                    if (more)
                        pending = true;
                    else
                        ok = file_->sync("append-done");
                }
            }
        } catch (const std::exception& e) {
            ok = counted_ok = pending = false;
            try {
                err_line(std::string("[relay] WARNING: could not persist state: ") + e.what());
            } catch (...) {
            }
        } catch (...) {
            ok = counted_ok = pending = false;
            log_request_failure("[relay] WARNING: could not persist state: unknown error");
        }
        if (file_) bytes_written_ += file_->bytes_written() - written_before;
        if (!ok) {
            // Out of memory, say: the waiters fail, the relay serves on, and
            // the next round writes the whole store.
            std::lock_guard lock(mutex);
            rewrite_next();
        }
        records = {};

        std::vector<std::pair<Waiter, bool>> answers;
        for (Waiter& w : counted) answers.emplace_back(std::move(w), counted_ok);
        counted.clear();
        if (pending) {
            counted = std::move(batch);
            counted_covering = covering;
        } else {
            for (Waiter& w : batch) answers.emplace_back(std::move(w), ok);
        }
        bool more = false;
        {
            std::lock_guard lock(writer_mutex_);
            if (counted_ok) durable_ = std::max(durable_, counted_covering);
            if (ok && !pending) durable_ = std::max(durable_, covering);
            // Requests that arrived during the write and are covered by it.
            auto covered = std::stable_partition(waiters_.begin(), waiters_.end(),
                                                 [&](const Waiter& w) { return w.change > durable_; });
            for (auto it = covered; it != waiters_.end(); ++it) answers.emplace_back(std::move(*it), true);
            waiters_.erase(covered, waiters_.end());
            more = !waiters_.empty() || !counted.empty();
            if (!more) {
                writing_ = false;
                idle_.notify_all();  // under the lock: the owner may be waiting to go
            }
        }
        // Nothing of this object is touched after the last waiter is answered
        // once the writer has stopped: its owner may be gone by then.
        for (auto& [w, answer] : answers) std::move(*w.done).complete(answer);
        if (!more) return;
    }
}

// ---------------------------------------------------------------------------
// Requests

asio::awaitable<RelayReply> relay_handle_request(RelayServerState& shared, Frame frame, uint64_t now) {
    const auto kind = static_cast<FrameKind>(frame.kind);
    if (kind != FrameKind::Deposit && kind != FrameKind::Pull && kind != FrameKind::Peek) co_return rejected("unknown");
    ByteReader r(frame.body);
    const auto header = r.array<kRelayRequestHeaderSize>();
    if (!header) co_return rejected("malformed");
    const RelayRequest request = decode_relay_request_header(*header);
    const std::string token = short_token(request.queue_id);

    if (kind == FrameKind::Deposit) {
        frame.body.erase(frame.body.begin(), frame.body.begin() + kRelayRequestHeaderSize);
        const size_t length = frame.body.size();
        // The only hash over the payload, done before the lock is taken.
        HashedBlob blob = hash_blob(std::move(frame.body));
        RelayVerdict verdict;
        uint64_t change = 0;
        {
            std::lock_guard lock(shared.mutex);
            verdict = relay_deposit(shared.state, request, std::move(blob), now);
            if (verdict == RelayVerdict::Accepted) change = shared.note_deposit(request.queue_id);
        }
        if (verdict != RelayVerdict::Accepted) {
            const std::string name(relay_verdict_name(verdict));
            co_return rejected(name, "[relay] deposit rejected: " + name);
        }
        // Acknowledged only once it would survive a restart: without the
        // snapshot the depositor gets no answer, as for any request whose
        // outcome the relay cannot vouch for.
        if (!co_await shared.async_durable(change, asio::use_awaitable))
            throw Error("deposit under " + token + "… not written to disk");
        co_return RelayReply{static_cast<uint8_t>(FrameKind::Deposited), {},
                          "[relay] deposit under " + token + "… (" + std::to_string(length) + " opaque bytes)"};
    }

    const bool pull = kind == FrameKind::Pull;
    RelayBlobs found;
    uint64_t left = 0;
    uint64_t change = 0;
    {
        std::lock_guard lock(shared.mutex);
        // A reply carries what fits in one frame; a pull leaves the rest
        // queued and announces it in the count.
        if (pull) {
            std::vector<SnapshotRecord> removed;
            found = relay_take(shared.state, request, now, kRelayReplyBudget, &removed);
            if (found.accepted()) left = deliverable_left(shared.state, request.queue_id, now);
            // Only expired blobs dropped: written with the next round, unwaited.
            if (!removed.empty()) change = shared.note_removed(std::move(removed));
            if (found.blobs.empty()) change = 0;
        } else {
            found = relay_fetch(shared.state, request, now, kRelayReplyBudget);
        }
    }
    if (!found.accepted()) {
        const std::string name(relay_verdict_name(found.verdict));
        if (pull) co_return rejected(name, "[relay] pull rejected: " + name);
        co_return rejected(name);
    }
    const size_t n = found.blobs.size();
    // The blobs are out of the store already: they are delivered even when
    // the snapshot without them could not be written (the warning says so),
    // rather than lost.
    if (pull && n > 0) (void)co_await shared.async_durable(change, asio::use_awaitable);
    RelayReply reply{static_cast<uint8_t>(FrameKind::Blobs),
                     encode_blob_list(found.blobs, saturate_u32(static_cast<uint64_t>(n) + left)), std::nullopt};
    if (pull)
        reply.log_line = "[relay] pull " + token + "… → " + std::to_string(n) + " message(s), burned";
    else
        reply.log_line = "[relay] peek " + token + "… → " + std::to_string(n) + " record(s)";
    co_return reply;
}

// ---------------------------------------------------------------------------
// Serving

RelayStoreLock::RelayStoreLock(const std::string& data_path) {
    const std::string path = data_path + ".lock";
    const auto fail = [&](int err) {
        try {
            throw os_error(err);
        } catch (...) {
            rethrow_with_context("cannot lock the relay store " + data_path);
        }
    };
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) fail(errno);
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        if (err == EWOULDBLOCK) throw Error("another relay is using the relay store " + data_path);
        fail(err);
    }
}

RelayStoreLock::~RelayStoreLock() {
    if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<void> relay_serve(std::string bind_addr, RelaySettings settings) {
    auto shared = std::make_shared<RelayServerState>();
    shared->state.max_skew = kRelayMaxSkew;
    shared->state.ttl = settings.ttl;
    shared->state.relay_key = settings.key;
    shared->state.pow_bits = settings.pow_bits;
    shared->data_path = settings.data_path;
    const bool gated = settings.key.has_value();

    size_t restored = 0;
    {
        std::optional<Bytes> file;
        try {
            file = read_file(shared->data_path);
        } catch (...) {
            // Starting empty would let the first sweep overwrite a snapshot
            // that only could not be read this time.
            rethrow_with_context("reading relay snapshot");
        }
        if (file) restored = load_relay_snapshot(shared->state, *file);
    }

    // Idle connections cost a client nothing: the relay takes every
    // descriptor it may and keeps some in reserve for its own files.
    const uint64_t descriptor_limit = raise_descriptor_limit();
    tcp::acceptor acceptor = co_await bind_listener(bind_addr);
    // Before anything is written: the file may be another relay's. Taken
    // after the bind, so that a relay started again on a busy address still
    // says the address is taken.
    const RelayStoreLock store_lock(shared->data_path);
    const size_t cap = connection_cap(descriptor_limit, open_descriptor_count());
    out_line("oblivious relay on " + bind_addr + " — " + (gated ? "GATED (shared key)" : "OPEN") + " access, PoW " +
             std::to_string(settings.pow_bits) + " bits, " + std::to_string(restored) + " msg(s) restored");
    if (!gated)
        err_line("[relay] NOTE: running OPEN (no VELMORA_RELAY_KEY). Anyone may use it; set the key to gate access.");
    out_line("  stores opaque blobs by token, burns on pull, persists to " + shared->data_path);

    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(asio::make_strand(executor), relay_sweeper(shared), asio::detached);

    co_await relay_accept(acceptor, shared, cap, std::make_shared<FrameBudget>());
}

asio::awaitable<void> relay_accept(tcp::acceptor& acceptor, std::shared_ptr<RelayServerState> shared, size_t cap,
                                   std::shared_ptr<FrameBudget> frames) {
    auto registry = std::make_shared<ConnectionRegistry>(cap);

    // Counts one accepted connection in and starts its task; at the cap the
    // connection that has waited longest is closed for it.
    auto admit = [&](tcp::socket socket) -> asio::awaitable<void> {
        set_close_on_exec(socket.native_handle());
        const auto strand = socket.get_executor();
        auto connection = std::make_shared<tcp::socket>(std::move(socket));
        // A named object: g++ 12 mishandles temporaries of class type passed
        // to a coroutine inside a co_await expression.
        ConnectionRegistry::Handle handle{strand, closer(connection)};
        const auto id = co_await registry->admit(std::move(handle));
        if (!id) {
            // Every slot is busy with a request: nothing idle to make room.
            boost::system::error_code ignored;
            connection->close(ignored);
            co_return;
        }
        asio::co_spawn(strand,
                       relay_connection(std::move(connection), shared, frames, ConnectionRegistration{registry, *id}),
                       asio::detached);
    };

    co_await drain_accepts(
        acceptor, admit,
        [](int err) { err_line(std::string("[relay] accept failed: ") + os_error(err).what() + "; retrying"); },
        kAcceptRetryPause);
}

void cmd_relay(const std::string& bind_addr) {
    RelaySettings settings = relay_settings_from_env();
    run_command_runtime([&]() { return relay_serve(bind_addr, std::move(settings)); });
}

}  // namespace velmora
