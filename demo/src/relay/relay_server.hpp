// The relay server: its settings, the request handling behind one lock, the
// snapshot file that survives restarts, and the serving loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/framing.hpp"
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
// only around synchronous store work and snapshot writes, never across I/O
// on a connection.
struct RelayServerState {
    std::mutex mutex;
    RelayState state;
    std::string data_path;
    // Changes are counted under `mutex`. A snapshot is encoded under `mutex`
    // but written and flushed to disk under `persist_mutex` alone, so store
    // operations go on during the slow disk write, and the next write covers
    // all of them: a request whose change a snapshot already holds does not
    // write again. `persisted` (the last change on disk) is guarded by
    // persist_mutex, which is always taken before `mutex`.
    uint64_t changes = 0;
    std::mutex persist_mutex;
    uint64_t persisted = 0;
};

struct RelayReply {
    uint8_t kind = 0;
    Bytes body;
    std::optional<std::string> log_line;  // printed on standard output after the reply
};
// Answers one request frame at relay time now; persists the snapshot after an
// accepted deposit and after a pull that returned blobs.
RelayReply relay_handle_request(RelayServerState& shared, Frame frame, uint64_t now);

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
