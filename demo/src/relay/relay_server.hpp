// The relay server: its settings, the request handling behind one lock, the
// snapshot file that survives restarts, and the serving loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// The relay's state, shared by every task behind one lock. The lock is held
// only around synchronous store work and the encoding of a snapshot, never
// across I/O on a connection or the disk.
//
// Snapshots are written by one writer at a time on `blocking`, off the
// runtime's worker threads. Every change a snapshot must hold gets the next
// number in `changes`; a request waits (without blocking a thread) until a
// snapshot that holds its change is on disk. A write takes every change made
// before it encodes, so one write answers all requests waiting by then.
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

    // Numbers the change just made; call with `mutex` held.
    uint64_t note_change() noexcept { return ++changes; }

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
// Writes, syncs and renames the snapshot; on failure prints the warning on
// standard error and returns false (the old file stays as it was).
[[nodiscard]] bool persist_relay_state(const RelayState& state, const std::string& data_path);
// Writes an already encoded snapshot the same way.
[[nodiscard]] bool write_relay_snapshot(ByteView snapshot, const std::string& data_path);

// Loads the snapshot, binds, prints the banner, then serves until the process
// ends. Returns only by throwing (a bad snapshot file or bind address).
asio::awaitable<void> relay_serve(std::string bind_addr, RelaySettings settings);

}  // namespace velmora
