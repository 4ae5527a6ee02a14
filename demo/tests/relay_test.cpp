// The relay on the program side without a second process: writing the
// snapshot file, reply encodings, settings from the
// environment, the server's answer to each kind of request, and the client's
// handling of each kind of reply against a scripted relay on 127.0.0.1.
#include <gtest/gtest.h>
#include <thread>
#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "base/clock.hpp"
#include "base/profile.hpp"
#include "crypto.hpp"
#include "loopback_relay.hpp"
#include "mailbox_keys.hpp"
#include "relay/mailbox_commands.hpp"
#include "relay/relay_client.hpp"
#include "relay/relay_server.hpp"
#include "relay/side_by_side.hpp"
#include "test_env.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::hex;

QueueId qid(uint8_t fill) {
    QueueId q;
    q.fill(fill);
    return q;
}

Secret<32> key_of(uint8_t fill) {
    const QueueId bytes = qid(fill);
    return Secret<32>(std::span<const uint8_t, 32>(bytes));
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

using test::EnvGuard;
using test::TempDir;

// ---------------------------------------------------------------------------
// Snapshot file

TEST(RelaySnapshot, TemporaryNameNeverTheDataPath) {
    struct Case {
        const char* data;
        const char* tmp;
    } cases[] = {
        {"relay-store.bin", "relay-store.tmp"},
        {"store", "store.tmp"},
        {"a.b.c", "a.b.tmp"},
        {"dir.d/store", "dir.d/store.tmp"},
        {"/var/lib/r/relay.bin", "/var/lib/r/relay.tmp"},
        {".hidden", ".hidden.tmp"},
        {"store.tmp", "store.tmp.tmp"},
        {"d/x.tmp", "d/x.tmp.tmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relay_snapshot_temp_path(c.data), c.tmp) << c.data;
        EXPECT_NE(relay_snapshot_temp_path(c.data), c.data) << c.data;
    }
}

TEST(RelaySnapshot, PersistReplacesWholeAndLeavesNoTemporary) {
    RelayState s;
    relay_insert_loaded(s, qid(7), 99, text_bytes("blob"));
    const Bytes expected = serialize_relay_state(s);
    for (const char* name : {"relay-store.bin", "store.tmp", "plain"}) {
        TempDir dir;
        const std::string path = dir.file(name);
        ASSERT_TRUE(write_file_atomic(path, text_bytes("an older and longer snapshot")));
        EXPECT_TRUE(persist_relay_state(s, path)) << name;
        EXPECT_EQ(read_file(path), expected) << name;
        size_t files = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++files;
        EXPECT_EQ(files, 1u) << name;
    }
}

TEST(RelaySnapshot, FailedPersistWarnsAndKeepsTheOldFile) {
    TempDir dir;
    RelayState s;
    relay_insert_loaded(s, qid(7), 99, text_bytes("blob"));

    testing::internal::CaptureStderr();
    EXPECT_FALSE(persist_relay_state(s, dir.file("missing/relay.bin")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[relay] WARNING: could not persist state: No such file or directory (os error 2)\n");

    // The temporary name is taken by a directory: the data file stays as it was.
    const std::string path = dir.file("relay.bin");
    ASSERT_TRUE(write_file_atomic(path, text_bytes("old")));
    ASSERT_EQ(::mkdir(dir.file("relay.tmp").c_str(), 0700), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(persist_relay_state(s, path));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("could not persist state: Is a directory (os error 21)"),
              std::string::npos);
    EXPECT_EQ(read_file(path), text_bytes("old"));
}

// ---------------------------------------------------------------------------
// Reply encodings and addresses

TEST(RelayWire, BlobListBytes) {
    EXPECT_EQ(encode_blob_list({}), hex("00000000"));
    EXPECT_EQ(encode_blob_list({text_bytes("ab"), {}}), hex("00000002" "00000002" "6162" "00000000"));
    EXPECT_EQ(encode_blob_list({text_bytes("ab")}, 5), hex("00000005" "00000002" "6162"));
}

TEST(RelayWire, LenientBlobListReader) {
    struct Case {
        const char* name;
        Bytes body;
        std::vector<Bytes> blobs;
        uint32_t announced;
    } cases[] = {
        {"count 3, room for 2", hex("00000003" "00000001" "aa" "00000002" "bbcc" "00000005" "dd"),
         {hex("aa"), hex("bbcc")}, 3},
        {"two bytes", hex("0000"), {}, 0},
        {"count 0 with entries", hex("00000000" "00000001" "aa"), {}, 0},
        {"trailing bytes", hex("00000001" "00000001" "aa" "ffff"), {hex("aa")}, 1},
        {"empty entry", hex("00000001" "00000000"), {Bytes{}}, 1},
        {"length beyond the body", hex("00000002" "ffffffff" "aa"), {}, 2},
    };
    for (const auto& c : cases) {
        const BlobListReply r = decode_blob_list(c.body);
        EXPECT_EQ(r.blobs, c.blobs) << c.name;
        EXPECT_EQ(r.announced, c.announced) << c.name;
    }
}

TEST(RelayWire, ShortTokenAndHostPart) {
    QueueId q{};
    q[0] = 0x0a, q[1] = 0x0b, q[2] = 0x0c, q[3] = 0x0d, q[4] = 0xff;
    EXPECT_EQ(short_token(q), "0a0b0c0d");

    struct Case {
        const char* address;
        const char* host;
    } cases[] = {
        {"abc.onion:80", "abc.onion"}, {"abc.onion", "abc.onion"}, {"abc.onion:", "abc.onion:"},
        {"[::1]:9", "[::1]"},          {"h:8x", "h:8x"},           {"a:b:12", "a:b"},
    };
    for (const auto& c : cases) EXPECT_EQ(relay_host_part(c.address), c.host) << c.address;
}

// ---------------------------------------------------------------------------
// Settings

TEST(RelayEnv, KeyAndItsWarning) {
    const std::string k = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    std::string upper = k;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string non_hex = k.substr(0, 63) + "g";
    const std::string spaced = "  " + k + "\n";
    const std::string unicode_spaced = "\u3000\u00a0" + k + "\u2029\t";
    const std::string short_key = k.substr(0, 63);
    const std::string not_utf8 = k.substr(0, 62) + "\xff\xfe";
    struct Case {
        const char* name;
        const char* value;
        bool key;
        bool warned;
    } cases[] = {
        {"unset", nullptr, false, false},
        {"exact", k.c_str(), true, false},
        {"upper case", upper.c_str(), true, false},
        {"spaces and newline", spaced.c_str(), true, false},
        {"unicode white space", unicode_spaced.c_str(), true, false},
        {"empty", "", false, true},
        {"63 characters", short_key.c_str(), false, true},
        {"a letter beyond f", non_hex.c_str(), false, true},
        {"not UTF-8", not_utf8.c_str(), false, true},
    };
    for (const auto& c : cases) {
        EnvGuard env("VELMORA_RELAY_KEY", c.value);
        testing::internal::CaptureStderr();
        const RelayKey key = relay_key_from_env();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(key.has_value(), c.key) << c.name;
        if (key) {
            EXPECT_EQ(to_hex(key->span()), k) << c.name;
        }
        EXPECT_EQ(err, c.warned ? std::string(kRelayKeyWarning) + "\n" : "") << c.name;
    }
}

TEST(RelayEnv, DifficultyTtlAndDataPath) {
    struct PowCase {
        const char* value;
        uint8_t bits;
    } pows[] = {{nullptr, 20}, {"0", 0}, {"+8", 8}, {"255", 255}, {"007", 7}, {"256", 20},
                {"-1", 20},    {" 8", 20}, {"8 ", 20}, {"", 20},     {"+", 20},  {"0x10", 20}};
    for (const auto& c : pows) {
        EnvGuard env("VELMORA_RELAY_POW", c.value);
        EXPECT_EQ(relay_pow_from_env(), c.bits) << (c.value ? c.value : "unset");
    }
    struct TtlCase {
        const char* value;
        uint64_t ttl;
    } ttls[] = {{nullptr, 1209600},
                {"+60", 60},
                {"0", 0},
                {"60s", 1209600},
                {" 60", 1209600},
                {"-5", 1209600},
                {"18446744073709551615", 18446744073709551615ull},
                {"18446744073709551616", 1209600}};
    for (const auto& c : ttls) {
        EnvGuard env("VELMORA_RELAY_TTL", c.value);
        EXPECT_EQ(relay_ttl_from_env(), c.ttl) << (c.value ? c.value : "unset");
    }
    {
        EnvGuard env("VELMORA_RELAY_DATA", nullptr);
        EXPECT_EQ(relay_data_path_from_env(), "relay-store.bin");
    }
    {
        EnvGuard env("VELMORA_RELAY_DATA", " my store.bin");
        EXPECT_EQ(relay_data_path_from_env(), " my store.bin");
    }
}

// ---------------------------------------------------------------------------
// Server: one request frame in, one reply out

constexpr uint64_t kNow = 1'700'000'000;

struct Server {
    TempDir dir;
    RelayServerState shared;
    Server(uint64_t ttl = 3600) {
        shared.state.ttl = ttl;
        shared.state.pow_bits = 0;
        shared.data_path = dir.file("relay-store.bin");
    }
    static Frame request(FrameKind kind, const QueueId& q, uint64_t ts, ByteView blob = {}) {
        const RelayOp op = kind == FrameKind::Deposit ? RelayOp::Deposit
                           : kind == FrameKind::Pull  ? RelayOp::Take
                                                      : RelayOp::Fetch;
        auto r = relay_build_request(op, std::nullopt, q, ts, blob, 0);
        const auto header = encode_relay_request_header(*r);
        Frame f{static_cast<uint8_t>(kind), Bytes(header.begin(), header.end())};
        f.body.insert(f.body.end(), blob.begin(), blob.end());
        return f;
    }
    // Runs one request to its reply (or its exception) on a context of its own.
    RelayReply handle(Frame f, uint64_t now = kNow) {
        asio::io_context ioc;
        auto reply = asio::co_spawn(ioc, relay_handle_request(shared, std::move(f), now), asio::use_future);
        ioc.run();
        return reply.get();
    }
    std::optional<Bytes> snapshot() const { return read_file(shared.data_path); }
};

std::string body_text(const RelayReply& r) { return std::string(r.body.begin(), r.body.end()); }

// The file restores exactly the store: every queue, its blobs in order with
// their times. Deposits are appended to the file, so its records need not be
// in the order the store lists them.
testing::AssertionResult restores(const std::optional<Bytes>& file, const RelayState& state) {
    if (!file) return testing::AssertionFailure() << "no snapshot file";
    RelayState back;
    load_relay_snapshot(back, *file);
    const auto lists = [](const RelayState& s) {
        std::map<QueueId, std::vector<std::pair<uint64_t, Bytes>>> out;
        for (const auto& [id, q] : s.queues)
            for (const StoredBlob& b : q) out[id].emplace_back(b.stored_at, *b.blob);
        return out;
    };
    if (lists(back) != lists(state)) return testing::AssertionFailure() << "the file restores another store";
    return testing::AssertionSuccess();
}

TEST(RelayServer, RefusalsOfMalformedAndUnknownFrames) {
    Server s;
    const Frame good = Server::request(FrameKind::Pull, qid(1), kNow);
    struct Case {
        const char* name;
        Frame frame;
    } cases[] = {
        {"pull of 87 bytes", {11, Bytes(87, 0)}},
        {"deposit of 87 bytes", {10, Bytes(87, 0)}},
        {"peek of no bytes", {15, {}}},
    };
    for (const auto& c : cases) {
        const RelayReply r = s.handle(c.frame);
        EXPECT_EQ(r.kind, 13) << c.name;
        EXPECT_EQ(body_text(r), "malformed") << c.name;
        EXPECT_FALSE(r.log_line) << c.name;
    }
    for (uint8_t kind : {0, 1, 4, 12, 13, 14, 16, 255}) {
        const RelayReply r = s.handle(Frame{kind, good.body});
        EXPECT_EQ(r.kind, 13);
        EXPECT_EQ(body_text(r), "unknown") << int(kind);
        EXPECT_FALSE(r.log_line);
    }
    EXPECT_FALSE(s.snapshot());
}

TEST(RelayServer, DepositPullPeekAndTheirLogLines) {
    Server s;
    const QueueId q = qid(0xab);
    const Frame empty_deposit = Server::request(FrameKind::Deposit, q, kNow);
    ASSERT_EQ(empty_deposit.body.size(), 88u);

    RelayReply r = s.handle(empty_deposit);
    EXPECT_EQ(r.kind, 14);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.log_line, "[relay] deposit under abababab… (0 opaque bytes)");
    EXPECT_TRUE(restores(s.snapshot(), s.shared.state));  // persisted before the reply

    r = s.handle(empty_deposit);
    EXPECT_EQ(body_text(r), "Replay");
    EXPECT_EQ(r.log_line, "[relay] deposit rejected: Replay");

    r = s.handle(Server::request(FrameKind::Deposit, q, kNow, text_bytes("second")));
    EXPECT_EQ(r.log_line, "[relay] deposit under abababab… (6 opaque bytes)");

    r = s.handle(Server::request(FrameKind::Peek, q, kNow));
    EXPECT_EQ(r.kind, 12);
    EXPECT_EQ(r.body, encode_blob_list({{}, text_bytes("second")}));
    EXPECT_EQ(r.log_line, "[relay] peek abababab… → 2 record(s)");

    // Stale: a pull is logged, a peek is not.
    r = s.handle(Server::request(FrameKind::Pull, q, kNow - 301));
    EXPECT_EQ(body_text(r), "Stale");
    EXPECT_EQ(r.log_line, "[relay] pull rejected: Stale");
    r = s.handle(Server::request(FrameKind::Peek, q, kNow + 301));
    EXPECT_EQ(body_text(r), "Stale");
    EXPECT_FALSE(r.log_line);

    r = s.handle(Server::request(FrameKind::Pull, q, kNow));
    EXPECT_EQ(r.kind, 12);
    EXPECT_EQ(r.body, encode_blob_list({{}, text_bytes("second")}));
    EXPECT_EQ(r.log_line, "[relay] pull abababab… → 2 message(s), burned");
    EXPECT_EQ(s.snapshot(), hex("00000000"));

    r = s.handle(Server::request(FrameKind::Pull, q, kNow));
    EXPECT_EQ(r.body, hex("00000000"));
    EXPECT_EQ(r.log_line, "[relay] pull abababab… → 0 message(s), burned");
}

TEST(RelayServer, GatedRelayJudgesTheCapability) {
    Server s;
    s.shared.state.relay_key = key_of(0x42);
    const QueueId q = qid(3);
    RelayReply r = s.handle(Server::request(FrameKind::Deposit, q, kNow, text_bytes("x")));
    EXPECT_EQ(body_text(r), "BadCapability");
    EXPECT_EQ(r.log_line, "[relay] deposit rejected: BadCapability");

    const Secret<32> key = key_of(0x42);
    auto req = relay_build_request(RelayOp::Deposit, Key32(key.span()), q, kNow, text_bytes("x"), 0);
    const auto header = encode_relay_request_header(*req);
    Frame f{10, Bytes(header.begin(), header.end())};
    f.body.push_back('x');
    EXPECT_EQ(s.handle(f).kind, 14);
}

TEST(RelayServer, PullCarriesOneFrameAtATimeAndKeepsTheRest) {
    Server s;
    const QueueId q = qid(5);
    const Bytes a(40000, 'a'), b(40000, 'b'), c(10, 'c');
    for (const Bytes* blob : {&a, &b, &c}) ASSERT_EQ(s.handle(Server::request(FrameKind::Deposit, q, kNow, *blob)).kind, 14);

    // First reply: a alone (b would not fit); it announces all three.
    RelayReply r = s.handle(Server::request(FrameKind::Pull, q, kNow));
    ASSERT_EQ(r.kind, 12);
    EXPECT_LE(r.body.size(), kMaxFrameBody);
    BlobListReply got = decode_blob_list(r.body);
    EXPECT_EQ(got.blobs, std::vector<Bytes>{a});
    EXPECT_EQ(got.announced, 3u);
    EXPECT_EQ(r.log_line, "[relay] pull 05050505… → 1 message(s), burned");

    // What was left is on disk too.
    RelayState reloaded;
    EXPECT_EQ(load_relay_snapshot(reloaded, *s.snapshot()), 2u);

    r = s.handle(Server::request(FrameKind::Pull, q, kNow));
    got = decode_blob_list(r.body);
    EXPECT_EQ(got.blobs, (std::vector<Bytes>{b, c}));
    EXPECT_EQ(got.announced, 2u);

    r = s.handle(Server::request(FrameKind::Pull, q, kNow));
    got = decode_blob_list(r.body);
    EXPECT_TRUE(got.blobs.empty());
    EXPECT_EQ(got.announced, 0u);
}

TEST(RelayServer, PullOfOnlyExpiredBlobsDoesNotPersist) {
    Server s(100);
    const QueueId q = qid(9);
    ASSERT_EQ(s.handle(Server::request(FrameKind::Deposit, q, kNow, text_bytes("old")), kNow).kind, 14);
    std::filesystem::remove(s.shared.data_path);
    const RelayReply r = s.handle(Server::request(FrameKind::Pull, q, kNow + 101), kNow + 101);
    EXPECT_EQ(r.body, hex("00000000"));
    EXPECT_EQ(r.log_line, "[relay] pull 09090909… → 0 message(s), burned");
    EXPECT_FALSE(s.snapshot());
    EXPECT_TRUE(s.shared.state.queues.empty());
}

TEST(RelayServer, ConcurrentDepositsAreAllOnDiskWhenTheirRepliesAreMade) {
    // Requests share snapshot writes: each must still find its own change on
    // disk by the time it replies, whoever wrote it.
    Server s;
    constexpr int kThreads = 8, kEach = 25;
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const QueueId q = qid(static_cast<uint8_t>(t * kEach + i));
                const Bytes blob = text_bytes("blob " + std::to_string(t) + "/" + std::to_string(i));
                if (s.handle(Server::request(FrameKind::Deposit, q, kNow, blob)).kind != 14) ++missing;
                RelayState on_disk;
                on_disk.ttl = 3600;
                auto file = s.snapshot();
                if (!file || load_relay_snapshot(on_disk, *file) == 0 || !on_disk.queues.contains(q)) ++missing;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(missing.load(), 0);
    RelayState final_state;
    final_state.ttl = 3600;
    EXPECT_EQ(load_relay_snapshot(final_state, *s.snapshot()), static_cast<size_t>(kThreads * kEach));
}

TEST(RelayServer, ManyConcurrentRequestsAreAllOnDiskWhenAcknowledged) {
    // Coroutines on one multi-threaded context, as the relay runs them: each
    // deposit, once acknowledged, is in the snapshot file; so is each pull's
    // removal.
    Server s;
    constexpr int kRequests = 200;
    asio::io_context ioc;
    std::atomic<int> acknowledged{0}, missing{0};
    auto on_disk = [&]() {
        RelayState disk;
        disk.ttl = 3600;
        if (auto file = s.snapshot()) load_relay_snapshot(disk, *file);
        return disk;
    };
    auto one = [&](int i) -> asio::awaitable<void> {
        const QueueId q = qid(static_cast<uint8_t>(i));
        const Bytes blob = text_bytes("blob " + std::to_string(i));
        RelayReply r = co_await relay_handle_request(s.shared, Server::request(FrameKind::Deposit, q, kNow, blob), kNow);
        if (r.kind != 14) co_return;
        ++acknowledged;
        RelayState disk = on_disk();
        auto it = disk.queues.find(q);
        if (it == disk.queues.end() ||
            std::find_if(it->second.begin(), it->second.end(), [&](const StoredBlob& b) { return *b.blob == blob; }) ==
                it->second.end())
            ++missing;
    };
    for (int i = 0; i < kRequests; ++i) asio::co_spawn(asio::make_strand(ioc), one(i), asio::detached);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(acknowledged.load(), kRequests);
    EXPECT_EQ(missing.load(), 0);
    RelayState disk = on_disk();
    size_t blobs = 0;
    for (const auto& [id, q] : disk.queues) blobs += q.size();
    EXPECT_EQ(blobs, static_cast<size_t>(kRequests));
    EXPECT_TRUE(restores(s.snapshot(), s.shared.state));
}

ino_t inode_of(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

Bytes record_bytes(const QueueId& q, uint64_t stored_at, const Bytes& blob) {
    const SnapshotRecord r{q, stored_at, std::make_shared<const Bytes>(blob)};
    const SnapshotRecordHeader head = snapshot_record_header(r);
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), blob.begin(), blob.end());
    return out;
}

// After a write of the whole store, deposits add their records to the file
// and raise its count, in place; so does a pull, with a removal of what it
// took. Once the file would hold more bytes of removed blobs than of stored
// ones, the whole store is written again, through the temporary file.
TEST(RelayServer, DepositsAndRemovalsAreAppendedUntilRemovedBytesOutweighStoredOnes) {
    Server s;
    const QueueId q1 = qid(1), q2 = qid(2), big = qid(3);
    const Bytes a = text_bytes("alpha"), b = text_bytes("bravo"), c = text_bytes("charlie"), d = text_bytes("delta");
    const Bytes ballast(400, 'x');
    ASSERT_EQ(s.handle(Server::request(FrameKind::Deposit, big, kNow, ballast)).kind, 14);
    const ino_t first = inode_of(s.shared.data_path);
    ASSERT_NE(first, 0u);
    for (const auto& [q, blob] : {std::pair{q1, a}, std::pair{q2, b}, std::pair{q1, c}})
        ASSERT_EQ(s.handle(Server::request(FrameKind::Deposit, q, kNow, blob)).kind, 14);
    EXPECT_EQ(inode_of(s.shared.data_path), first);
    Bytes expected = hex("00000004");
    for (const auto& [q, blob] : {std::pair{big, ballast}, std::pair{q1, a}, std::pair{q2, b}, std::pair{q1, c}}) {
        const Bytes r = record_bytes(q, kNow, blob);
        expected.insert(expected.end(), r.begin(), r.end());
    }
    EXPECT_EQ(s.snapshot(), expected);

    // The pull of q1 appends one removal naming both blobs it took.
    const uint64_t written = s.shared.snapshot_bytes_written();
    const RelayReply pulled = s.handle(Server::request(FrameKind::Pull, q1, kNow));
    EXPECT_EQ(decode_blob_list(pulled.body).blobs, (std::vector<Bytes>{a, c}));
    EXPECT_EQ(inode_of(s.shared.data_path), first);
    Bytes removal = hex("0000000000000000000000000000000000000000000000000000000000000000ffffffffffffffff00000058");
    std::fill(removal.begin(), removal.begin() + 32, 1);
    for (const Bytes* blob : {&a, &c}) {
        Bytes entry = hex("000000006553f100");
        entry.push_back(0), entry.push_back(0), entry.push_back(0), entry.push_back(static_cast<uint8_t>(blob->size()));
        const Hash32 h = sha256(*blob);
        entry.insert(entry.end(), h.begin(), h.end());
        removal.insert(removal.end(), entry.begin(), entry.end());
    }
    expected[3] = 5;
    expected.insert(expected.end(), removal.begin(), removal.end());
    EXPECT_EQ(s.snapshot(), expected);
    // The record and the new count, nothing else.
    EXPECT_EQ(s.shared.snapshot_bytes_written() - written, removal.size() + 4);
    EXPECT_TRUE(restores(s.snapshot(), s.shared.state));

    // Taking the ballast leaves more removed than stored: one whole write.
    ASSERT_EQ(s.handle(Server::request(FrameKind::Pull, big, kNow)).kind, 12);
    const ino_t second = inode_of(s.shared.data_path);
    EXPECT_NE(second, first);
    EXPECT_EQ(s.snapshot(), serialize_relay_state(s.shared.state));
    EXPECT_FALSE(std::filesystem::exists(relay_snapshot_temp_path(s.shared.data_path)));

    ASSERT_EQ(s.handle(Server::request(FrameKind::Deposit, q2, kNow, d)).kind, 14);
    EXPECT_EQ(inode_of(s.shared.data_path), second);
    EXPECT_TRUE(restores(s.snapshot(), s.shared.state));
}

// What a pull writes is its removal, whatever the store holds: the same
// bytes with a small store and with one sixteen times larger.
TEST(RelayServer, BytesAPullWritesDoNotGrowWithWhatIsStored) {
    const auto pull_cost = [](size_t stored_blobs) {
        Server s;
        const Bytes chunk(48 * 1024, 'm');
        for (size_t i = 0; i < stored_blobs; ++i) {
            QueueId q{};
            store_be64(q.data(), i + 1);
            relay_insert_loaded(s.shared.state, q, kNow, chunk);
        }
        const QueueId mine = qid(0x77);
        EXPECT_EQ(s.handle(Server::request(FrameKind::Deposit, mine, kNow, Bytes(1000, 'd'))).kind, 14);
        const uint64_t before = s.shared.snapshot_bytes_written();
        EXPECT_GE(before, stored_blobs * chunk.size());  // the first write holds the whole store
        const RelayReply r = s.handle(Server::request(FrameKind::Pull, mine, kNow));
        EXPECT_EQ(decode_blob_list(r.body).blobs.size(), 1u);
        EXPECT_TRUE(restores(s.snapshot(), s.shared.state));
        return s.shared.snapshot_bytes_written() - before;
    };
    const uint64_t small = pull_cost(4), large = pull_cost(64);
    EXPECT_EQ(small, large);
    // Its removal record and the count: well under the 1000 bytes it removed.
    EXPECT_EQ(large, kSnapshotRecordFixedSize + kSnapshotRemovalEntrySize + kSnapshotCountSize);
}

// Expired blobs a pull drops are removed on disk too, with the next write.
TEST(RelayServer, ExpiredBlobsDroppedByAPullAreWrittenWithTheNextRound) {
    Server s(100);
    const QueueId q = qid(9), other = qid(10);
    ASSERT_EQ(s.handle(Server::request(FrameKind::Deposit, other, kNow, Bytes(500, 'k'))).kind, 14);
    ASSERT_EQ(s.handle(Server::request(FrameKind::Deposit, q, kNow, text_bytes("old")), kNow).kind, 14);
    const Bytes before = *s.snapshot();
    // Nothing served: the reply does not wait for the removal of what expired.
    const RelayReply r = s.handle(Server::request(FrameKind::Pull, q, kNow + 101), kNow + 101);
    EXPECT_EQ(r.body, hex("00000000"));
    EXPECT_EQ(s.snapshot(), before);
    // The next round carries it, so a restart never brings the blob back.
    ASSERT_EQ(s.handle(Server::request(FrameKind::Deposit, other, kNow + 101, text_bytes("new")), kNow + 101).kind, 14);
    RelayState back;
    back.ttl = 1'000'000;
    EXPECT_EQ(load_relay_snapshot(back, *s.snapshot()), 2u);
    EXPECT_FALSE(back.queues.contains(q));
}

// An append that fails part way (the disk full, here a file size limit)
// leaves a tail the count does not cover: the file reads as before, the
// deposit is not acknowledged, and the next round writes the whole store.
TEST(RelayServer, AFailedAppendLeavesTheFileAsItWasAndTheNextRoundWritesItWhole) {
    Server s;
    const QueueId q = qid(7);
    ASSERT_EQ(s.handle(Server::request(FrameKind::Deposit, q, kNow, text_bytes("kept"))).kind, 14);
    const Bytes before = *s.snapshot();
    const ino_t first = inode_of(s.shared.data_path);
    {
        test::FailFileWrites full(before.size() + 20);
        testing::internal::CaptureStderr();
        EXPECT_THROW(s.handle(Server::request(FrameKind::Deposit, q, kNow, Bytes(100, 't'))), Error);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[relay] WARNING: could not persist state: File too large (os error 27)\n");
    }
    const Bytes torn = *s.snapshot();
    EXPECT_EQ(torn.size(), before.size() + 20);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), torn.begin()));
    RelayState back;
    EXPECT_EQ(load_relay_snapshot(back, torn), 1u);

    ASSERT_EQ(s.handle(Server::request(FrameKind::Deposit, q, kNow, text_bytes("later"))).kind, 14);
    EXPECT_NE(inode_of(s.shared.data_path), first);
    EXPECT_EQ(s.snapshot(), serialize_relay_state(s.shared.state));
    EXPECT_EQ(load_relay_snapshot(back = RelayState{}, *s.snapshot()), 3u);
}

TEST(RelaySnapshotFile, AppendsOnlyToAFileItWroteWhole) {
    TempDir dir;
    const std::string path = dir.file("relay.bin");
    const auto rec = [](uint8_t tag, const char* text) {
        return SnapshotRecord{qid(tag), kNow, std::make_shared<const Bytes>(text_bytes(text))};
    };
    const std::vector<SnapshotRecord> whole{rec(1, "one"), rec(2, "two")}, more{rec(1, "three")};
    RelaySnapshotFile file(path);
    EXPECT_FALSE(file.can_append(0));
    EXPECT_FALSE(file.append(more));
    EXPECT_FALSE(read_file(path));
    ASSERT_TRUE(file.write_whole(whole));
    EXPECT_TRUE(file.can_append(1));
    EXPECT_FALSE(file.can_append(kSnapshotMaxRecords));
    ASSERT_TRUE(file.append(more));
    RelayState back;
    EXPECT_EQ(load_relay_snapshot(back, *read_file(path)), 3u);
    // Another writer (a restarted relay) knows nothing of the file.
    EXPECT_FALSE(RelaySnapshotFile(path).can_append(0));
}

// The snapshot writer's executor, run by the test by hand: what a request
// does while its write has not happened yet.
struct HeldWriter {
    asio::io_context disk;
    Server s;
    asio::io_context requests;
    HeldWriter() { s.shared.blocking = disk.get_executor(); }
    std::future<RelayReply> start(Frame f) {
        return asio::co_spawn(requests, relay_handle_request(s.shared, std::move(f), kNow), asio::use_future);
    }
};

TEST(RelayServer, NoAcknowledgementBeforeItsSnapshotIsWritten) {
    HeldWriter w;
    const QueueId q = qid(0x31);
    std::vector<std::future<RelayReply>> deposits;
    for (const char* text : {"one", "two", "three"})
        deposits.push_back(w.start(Server::request(FrameKind::Deposit, q, kNow, text_bytes(text))));
    w.requests.poll();
    w.requests.restart();
    for (auto& f : deposits) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_FALSE(w.s.snapshot());

    // One write holds all three changes and answers all three requests.
    EXPECT_EQ(w.disk.run_one(), 1u);
    w.disk.restart();
    w.requests.run();
    w.requests.restart();
    for (auto& f : deposits) EXPECT_EQ(f.get().kind, 14);
    RelayState disk;
    disk.ttl = 3600;
    EXPECT_EQ(load_relay_snapshot(disk, *w.s.snapshot()), 3u);
    EXPECT_EQ(w.disk.poll(), 0u);  // and no other write was started
    w.disk.restart();

    // A pull that returned blobs waits for its write too; a peek never does.
    auto peek = w.start(Server::request(FrameKind::Peek, q, kNow));
    auto pull = w.start(Server::request(FrameKind::Pull, q, kNow));
    w.requests.poll();
    w.requests.restart();
    EXPECT_EQ(peek.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(pull.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(load_relay_snapshot(disk, *w.s.snapshot()), 3u);
    EXPECT_EQ(w.disk.run_one(), 1u);
    w.requests.run();
    EXPECT_EQ(decode_blob_list(pull.get().body).blobs.size(), 3u);
    EXPECT_EQ(w.s.snapshot(), hex("00000000"));
}

TEST(RelayServer, UnwrittenSnapshotLeavesADepositUnacknowledged) {
    // The data path's parent is a file, so no snapshot can be written.
    Server s;
    ASSERT_TRUE(write_file_atomic(s.dir.file("parent"), text_bytes("a file")));
    s.shared.data_path = s.dir.file("parent/relay-store.bin");
    const QueueId q = qid(0x44);

    testing::internal::CaptureStderr();
    EXPECT_THROW(s.handle(Server::request(FrameKind::Deposit, q, kNow, text_bytes("kept"))), Error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[relay] WARNING: could not persist state: Not a directory (os error 20)\n");

    // The relay serves on from memory; a pull delivers what it took even
    // though the snapshot without it could not be written either.
    testing::internal::CaptureStderr();
    const RelayReply r = s.handle(Server::request(FrameKind::Pull, q, kNow));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("could not persist state"), std::string::npos);
    EXPECT_EQ(r.kind, 12);
    EXPECT_EQ(decode_blob_list(r.body).blobs, std::vector<Bytes>{text_bytes("kept")});

    // Once the disk takes writes again, the next change is acknowledged.
    s.shared.data_path = s.dir.file("relay-store.bin");
    EXPECT_EQ(s.handle(Server::request(FrameKind::Deposit, q, kNow, text_bytes("later"))).kind, 14);
    EXPECT_TRUE(restores(s.snapshot(), s.shared.state));
}

// A rename whose directory could not be synced may be undone by a crash: the
// write has failed. A deposit it was to hold gets no acknowledgement, and the
// next round writes the whole store again rather than append to that file.
TEST(RelayServer, AFailedDirectorySyncAfterTheRenameFailsTheWrite) {
    Server s;
    const QueueId q = qid(0x45);
    {
        EnvGuard fail("VELMORA_RELAY_TEST_FAIL", "dir-sync");
        testing::internal::CaptureStderr();
        EXPECT_THROW(s.handle(Server::request(FrameKind::Deposit, q, kNow, text_bytes("unsure"))), Error);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[relay] WARNING: could not persist state: Input/output error (os error 5)\n");
    }
    const ino_t renamed = inode_of(s.shared.data_path);
    ASSERT_NE(renamed, 0u);
    EXPECT_EQ(s.handle(Server::request(FrameKind::Deposit, q, kNow, text_bytes("sure"))).kind, 14);
    EXPECT_NE(inode_of(s.shared.data_path), renamed);
    EXPECT_TRUE(restores(s.snapshot(), s.shared.state));
}

// One data file, one relay: a second lock on it is refused, naming the file,
// until the first is gone.
TEST(RelayServer, ASecondLockOnOneDataFileIsRefused) {
    TempDir dir;
    const std::string path = dir.file("relay-store.bin");
    auto first = std::make_unique<RelayStoreLock>(path);
    try {
        RelayStoreLock second(path);
        ADD_FAILURE() << "a second lock was taken";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "another relay is using the relay store " + path);
    }
    RelayStoreLock other(dir.file("other.bin"));  // another file is another relay's
    first.reset();
    RelayStoreLock again(path);
}

// ---------------------------------------------------------------------------
// Frames in progress: memory taken as the bytes arrive, within a bound

// The relay's serving loop on 127.0.0.1 (no snapshot of its own to restore,
// no sweeper) with a bound on the bytes of frames in progress and a clock the
// test moves by hand: a frame's speed is its bytes per second of that clock.
struct ServingRelay {
    TempDir dir;
    std::atomic<int> clock_seconds{0};
    std::shared_ptr<RelayServerState> shared = std::make_shared<RelayServerState>();
    std::shared_ptr<FrameBudget> frames;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;

    explicit ServingRelay(uint64_t bound) {
        shared->state.max_skew = kRelayMaxSkew;
        shared->state.ttl = 3600;
        shared->state.pow_bits = 0;
        shared->data_path = dir.file("relay-store.bin");
        frames = std::make_shared<FrameBudget>(
            bound, [this] { return FrameBudget::Clock::time_point{} + std::chrono::seconds(clock_seconds.load()); });
        asio::co_spawn(ioc, relay_accept(acceptor, shared, 64, frames), asio::detached);
        thread = std::thread([this] { ioc.run(); });
    }
    ~ServingRelay() {
        asio::post(ioc, [this] { ioc.stop(); });
        thread.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

    // Waits (30 s at most) until the frames in progress have `bytes` of
    // their bodies in.
    bool arrived(uint64_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (frames->arrived() != bytes) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

// A plain client connection with blocking writes; reads wait 30 s at most.
struct RawClient {
    asio::io_context ioc;
    tcp::socket socket{ioc};
    explicit RawClient(const ServingRelay& relay) { socket.connect(relay.acceptor.local_endpoint()); }
    void send(ByteView bytes) { asio::write(socket, asio::buffer(bytes.data(), bytes.size())); }
    // The next bytes the relay sends, none when it closed the connection,
    // or absent when nothing came in time.
    std::optional<Bytes> receive() {
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return std::nullopt;
        Bytes buffer(70000);
        const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }
};

Bytes deposit_header(uint32_t length) {
    ByteWriter w;
    w.u8(kWireVersion).u8(static_cast<uint8_t>(FrameKind::Deposit)).u32(length);
    return w.take();
}

TEST(RelayServer, AtTheBoundTheSlowestFramesInProgressAreClosedAndAValidDepositGoesThrough) {
    ServingRelay relay(256 * 1024);  // closing stops at 240 KiB
    // Connections announcing whole frames and sending part of them, each
    // later and further along than the one before: the first is the
    // slowest. One sends its header alone, holding nothing.
    struct Slow {
        int at;  // seconds
        size_t sent;
        std::unique_ptr<RawClient> client;
    } slow[] = {{0, 0, nullptr},         {0, 16 * 1024, nullptr}, {1, 32 * 1024, nullptr},
                {2, 48 * 1024, nullptr}, {3, 56 * 1024, nullptr}, {4, 60 * 1024, nullptr}};
    uint64_t in = 0;
    for (Slow& s : slow) {
        relay.clock_seconds = s.at;
        s.client = std::make_unique<RawClient>(relay);
        Bytes bytes = deposit_header(kMaxFrameBody);
        bytes.resize(bytes.size() + s.sent, 0x55);
        s.client->send(bytes);
        in += s.sent;
        ASSERT_TRUE(relay.arrived(in));
    }
    EXPECT_EQ(relay.frames->held(), in);  // 212 KiB: whole steps, nothing for the header alone

    // A whole frame arriving at once, at 10 s: 64 KiB more than the bound
    // has room for. At 1.6 and 3.6 KiB/s the first two partial frames are
    // the slowest; closing them leaves 164 KiB, within 240 with this one.
    relay.clock_seconds = 10;
    QueueId location;
    random_bytes(location);
    Bytes blob(kMaxFrameBody - kRelayRequestHeaderSize);
    random_bytes(blob);
    asio::io_context client;
    auto deposited = asio::co_spawn(client, deposit_blob(RelayEndpoint(relay.address(), std::nullopt, 0), location, blob),
                                    asio::use_future);
    client.run();
    EXPECT_NO_THROW(deposited.get());

    for (size_t i : {1, 2}) EXPECT_EQ(slow[i].client->receive(), Bytes{}) << "frame " << i << " closed";
    EXPECT_EQ(relay.frames->held(), (48 + 56 + 60) * 1024u);
    // The others are still served: their requests (a junk header, so too
    // old) get their answer.
    for (size_t i : {0, 3, 4, 5}) {
        slow[i].client->send(Bytes(kMaxFrameBody - slow[i].sent, 0x55));
        const auto reply = slow[i].client->receive();
        ASSERT_TRUE(reply && reply->size() > kFrameHeaderSize) << "frame " << i;
        EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 2), (Bytes{kWireVersion, 13})) << "frame " << i;
        EXPECT_EQ(std::string(reply->begin() + kFrameHeaderSize, reply->end()), "Stale") << "frame " << i;
    }
    EXPECT_EQ(relay.frames->held(), 0u);

    client.restart();
    auto pulled = asio::co_spawn(client, pull_blobs(RelayEndpoint(relay.address(), std::nullopt, 0), location),
                                 asio::use_future);
    client.run();
    EXPECT_EQ(pulled.get(), std::vector<Bytes>{blob});
}

TEST(RelayServer, AWholeFrameArrivingInPiecesIsServed) {
    ServingRelay relay(kRelayFrameBytesBound);
    QueueId location;
    random_bytes(location);
    Bytes blob(kMaxFrameBody - kRelayRequestHeaderSize);
    random_bytes(blob);
    const auto request = relay_build_request(RelayOp::Deposit, std::nullopt, location, unix_now(), blob, 0);
    ASSERT_TRUE(request);
    const auto header = encode_relay_request_header(*request);
    Bytes body(header.begin(), header.end());
    body.insert(body.end(), blob.begin(), blob.end());
    const Bytes frame = encode_frame(static_cast<uint8_t>(FrameKind::Deposit), body);

    // Pieces of 5000 bytes, each taken in by the relay before the next is
    // sent: the frame's memory grows step by step as they come.
    RawClient client(relay);
    client.send(ByteView(frame).first(kFrameHeaderSize));
    size_t sent = 0;
    while (sent < body.size()) {
        const size_t piece = std::min<size_t>(5000, body.size() - sent);
        client.send(ByteView(body).subspan(sent, piece));
        sent += piece;
        if (sent == body.size()) break;  // the whole frame leaves the count
        ASSERT_TRUE(relay.arrived(sent));
        EXPECT_EQ(relay.frames->held(), (sent + kFrameBodyStep - 1) / kFrameBodyStep * kFrameBodyStep);
    }
    const auto reply = client.receive();
    EXPECT_EQ(reply, encode_frame(static_cast<uint8_t>(FrameKind::Deposited), {}));
    EXPECT_EQ(relay.frames->held(), 0u);

    asio::io_context io;
    auto pulled =
        asio::co_spawn(io, pull_blobs(RelayEndpoint(relay.address(), std::nullopt, 0), location), asio::use_future);
    io.run();
    EXPECT_EQ(pulled.get(), std::vector<Bytes>{blob});
}

// ---------------------------------------------------------------------------
// Client against a scripted relay

using Socket = asio::local::stream_protocol::socket;

// One connection of the script: the reply to send (raw bytes), none to close
// without replying, or drain to read everything until the client closes.
struct Step {
    std::optional<Bytes> reply;
    bool drain = false;
};

struct FakeRelay {
    asio::io_context ioc;
    tcp::acceptor acceptor;
    std::vector<Frame> received;
    std::vector<size_t> drained;

    explicit FakeRelay(const char* ip = "127.0.0.1") : acceptor(ioc, tcp::endpoint(asio::ip::make_address(ip), 0)) {}

    std::string address() const {
        const tcp::endpoint local = acceptor.local_endpoint();
        const std::string ip = local.address().to_string();
        return (local.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(local.port());
    }

    asio::awaitable<void> serve(std::vector<Step> script) {
        for (Step& step : script) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            if (step.drain) {
                size_t total = 0;
                uint8_t buf[4096];
                for (;;) {
                    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                    total += n;
                    if (ec) break;
                }
                drained.push_back(total);
                continue;
            }
            received.push_back(co_await read_frame(socket));
            if (step.reply) co_await asio::async_write(socket, asio::buffer(*step.reply), asio::use_awaitable);
        }
    }

    // Runs the client to its end; the relay stops accepting then, whatever is
    // left of its script.
    template <class T>
    T run(std::vector<Step> script, asio::awaitable<T> client) {
        asio::co_spawn(ioc, serve(std::move(script)), asio::detached);
        auto until_done = [](FakeRelay* self, asio::awaitable<T> c) -> asio::awaitable<T> {
            struct StopAccepting {
                FakeRelay* relay;
                ~StopAccepting() {
                    boost::system::error_code ignored;
                    relay->acceptor.close(ignored);
                }
            } stop{self};
            co_return co_await std::move(c);
        };
        auto fut = asio::co_spawn(ioc, until_done(this, std::move(client)), asio::use_future);
        ioc.run();
        return fut.get();
    }
};

Bytes frame_bytes(FrameKind kind, ByteView body) { return encode_frame(static_cast<uint8_t>(kind), body); }

TEST(RelayClient, RepliesToAPull) {
    const QueueId q = qid(1);
    struct Case {
        const char* name;
        std::optional<Bytes> reply;
        std::vector<Bytes> blobs;
        const char* error;
    } cases[] = {
        {"blobs", frame_bytes(FrameKind::Blobs, encode_blob_list({hex("aa"), hex("bbbb")})), {hex("aa"), hex("bbbb")},
         nullptr},
        {"count 3, room for 2",
         frame_bytes(FrameKind::Blobs, hex("00000003" "00000001" "aa" "00000001" "bb" "000000")),
         {hex("aa"), hex("bb")}, nullptr},
        {"deposited", frame_bytes(FrameKind::Deposited, {}), {}, nullptr},
        {"short blobs body", frame_bytes(FrameKind::Blobs, hex("0000")), {}, nullptr},
        {"rejected, not UTF-8", frame_bytes(FrameKind::Rejected, hex("426164ff")), {},
         "relay rejected the request: Bad\xEF\xBF\xBD"},
        {"closed", std::nullopt, {}, "unexpected end of file"},
        {"wrong version", hex("020c00000000"), {}, "unsupported wire version"},
    };
    for (auto& c : cases) {
        FakeRelay relay;
        try {
            // A second reply for a client that pulls again (count 3, room for 2).
            const auto blobs = relay.run({Step{c.reply}, Step{frame_bytes(FrameKind::Blobs, hex("00000000"))}},
                                         pull_blobs(RelayEndpoint{relay.address(), std::nullopt, 0}, q));
            EXPECT_FALSE(c.error) << c.name;
            EXPECT_EQ(blobs, c.blobs) << c.name;
        } catch (const std::exception& e) {
            ASSERT_TRUE(c.error) << c.name << ": " << e.what();
            EXPECT_EQ(error_chain_text(e), c.error) << c.name;
        }
        // Request frames of kind Pull with an 88-byte header for q.
        ASSERT_GE(relay.received.size(), 1u) << c.name;
        EXPECT_EQ(relay.received[0].kind, 11) << c.name;
        ASSERT_EQ(relay.received[0].body.size(), 88u) << c.name;
        EXPECT_TRUE(std::equal(q.begin(), q.end(), relay.received[0].body.begin())) << c.name;
    }
}

TEST(RelayClient, PullAsksAgainWhileTheRelayAnnouncesMore) {
    FakeRelay relay;
    const std::vector<Step> script = {
        {frame_bytes(FrameKind::Blobs, encode_blob_list({hex("01")}, 3))},
        {frame_bytes(FrameKind::Blobs, encode_blob_list({hex("02"), hex("03")}, 2))},
    };
    const auto blobs = relay.run(script, pull_blobs(RelayEndpoint{relay.address(), std::nullopt, 0}, qid(2)));
    EXPECT_EQ(blobs, (std::vector<Bytes>{hex("01"), hex("02"), hex("03")}));
    EXPECT_EQ(relay.received.size(), 2u);
    // Each pull is a fresh request.
    EXPECT_NE(relay.received[0].body, relay.received[1].body);

    // A later pull that fails still hands over what earlier ones took.
    FakeRelay failing;
    const auto kept = failing.run({{frame_bytes(FrameKind::Blobs, encode_blob_list({hex("01")}, 2))}, {std::nullopt}},
                                  pull_blobs(RelayEndpoint{failing.address(), std::nullopt, 0}, qid(2)));
    EXPECT_EQ(kept, std::vector<Bytes>{hex("01")});
}

TEST(RelayClient, PeekTakesOneReply) {
    FakeRelay relay;
    const auto blobs = relay.run({{frame_bytes(FrameKind::Blobs, encode_blob_list({hex("01")}, 3))}},
                                 peek_blobs(RelayEndpoint{relay.address(), std::nullopt, 0}, qid(2)));
    EXPECT_EQ(blobs, std::vector<Bytes>{hex("01")});
    ASSERT_EQ(relay.received.size(), 1u);
    EXPECT_EQ(relay.received[0].kind, 15);
}

TEST(RelayClient, RepliesToADeposit) {
    struct Case {
        const char* name;
        std::optional<Bytes> reply;
        const char* error;
    } cases[] = {
        {"deposited", frame_bytes(FrameKind::Deposited, {}), nullptr},
        {"rejected", frame_bytes(FrameKind::Rejected, as_bytes("BadPow")), "relay rejected the deposit: BadPow"},
        {"blobs", frame_bytes(FrameKind::Blobs, hex("00000000")), "unexpected relay reply"},
        {"closed", std::nullopt, "no relay reply: unexpected end of file"},
        {"over the cap", hex("010c00010001"), "no relay reply: frame exceeds size cap"},
    };
    for (auto& c : cases) {
        FakeRelay relay;
        try {
            relay.run({Step{c.reply}},
                      deposit_blob(RelayEndpoint{relay.address(), std::nullopt, 0}, qid(4), hex("c0ffee")));
            EXPECT_FALSE(c.error) << c.name;
        } catch (const std::exception& e) {
            ASSERT_TRUE(c.error) << c.name << ": " << e.what();
            EXPECT_EQ(error_chain_text(e), c.error) << c.name;
        }
        ASSERT_EQ(relay.received.size(), 1u) << c.name;
        EXPECT_EQ(relay.received[0].kind, 10);
        EXPECT_EQ(relay.received[0].body.size(), 88u + 3);
    }
}

TEST(RelayClient, DepositSizeLimit) {
    FakeRelay relay;
    relay.run({{frame_bytes(FrameKind::Deposited, {})}},
              deposit_blob(RelayEndpoint{relay.address(), std::nullopt, 0}, qid(4), Bytes(kMaxDepositBlob, 1)));
    ASSERT_EQ(relay.received.size(), 1u);
    EXPECT_EQ(relay.received[0].body.size(), kMaxFrameBody);

    // One byte more: refused after connecting, before anything is sent.
    FakeRelay over;
    try {
        over.run({Step{std::nullopt, true}},
                 deposit_blob(RelayEndpoint{over.address(), std::nullopt, 0}, qid(4), Bytes(kMaxDepositBlob + 1, 1)));
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "frame too large");
    }
    EXPECT_EQ(over.drained, std::vector<size_t>{0});
}

TEST(RelayClient, OnionHostsAreRefusedBeforeAnyLookup) {
    struct Case {
        const char* address;
        const char* host;  // nullptr: not refused as onion
    } cases[] = {
        {"abcdef.onion:9050", "abcdef.onion"},
        {"abcdef.onion", "abcdef.onion"},
        {".onion:1", ".onion"},
        {"abc.onion:", nullptr},
        {"abc.ONION:1", nullptr},
    };
    for (const auto& c : cases) {
        asio::io_context ioc;
        auto connect = [](std::string address) -> asio::awaitable<void> {
            co_await relay_connect(RelayEndpoint(std::move(address), std::nullopt, 0));
        };
        auto fut = asio::co_spawn(ioc, connect(c.address), asio::use_future);
        ioc.run();
        try {
            fut.get();
            ADD_FAILURE() << c.address << " connected";
        } catch (const std::exception& e) {
            const std::string msg = e.what();
            if (c.host) {
                EXPECT_EQ(msg.rfind(std::string(c.host) + " is a .onion but this build has no Tor support — ", 0), 0u)
                    << msg;
            } else {
                EXPECT_EQ(msg.find(".onion but"), std::string::npos) << msg;
            }
        }
    }
}

TEST(RelayClient, BracketedIpv6LiteralConnectsOverIpv6) {
    std::optional<FakeRelay> relay;
    try {
        relay.emplace("::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    const std::string address = relay->address();
    ASSERT_EQ(address.rfind("[::1]:", 0), 0u);
    const auto blobs = relay->run({{frame_bytes(FrameKind::Blobs, encode_blob_list({hex("01")}))}},
                                  pull_blobs(RelayEndpoint{address, std::nullopt, 0}, qid(2)));
    EXPECT_EQ(blobs, std::vector<Bytes>{hex("01")});
    EXPECT_EQ(relay->received.size(), 1u);
}

TEST(RelayClient, RefusedConnectionAndMissingPort) {
    // A port nobody listens on: bind one, note it, close it.
    uint16_t port;
    {
        asio::io_context ioc;
        tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = a.local_endpoint().port();
    }
    const std::string p = std::to_string(port);
    // A relay that cannot be reached or found is named, the system's words
    // kept as the cause; an address without a usable port is the user's
    // mistake and says only that.
    struct Case {
        std::string address;
        std::string error;
    } cases[] = {
        {"127.0.0.1:" + p, "the relay at 127.0.0.1:" + p + " is not answering: Connection refused (os error 111)"},
        {"127.0.0.1", "invalid socket address"},
        {"127.0.0.1:http", "invalid port value"},
        // No host, or brackets around anything but an IPv6 literal: nothing
        // to resolve, so no connection to the loopback address is tried.
        {":" + p, "the relay at :" + p + " is not answering: Host not found (authoritative)"},
        {"[127.0.0.1]:" + p, "the relay at [127.0.0.1]:" + p + " is not answering: Host not found (authoritative)"},
        {"[localhost]:" + p, "the relay at [localhost]:" + p + " is not answering: Host not found (authoritative)"},
    };
    for (const auto& c : cases) {
        asio::io_context ioc;
        auto fut =
            asio::co_spawn(ioc, pull_blobs(RelayEndpoint{c.address, std::nullopt, 0}, qid(1)), asio::use_future);
        ioc.run();
        try {
            fut.get();
            ADD_FAILURE() << c.address;
        } catch (const std::exception& e) {
            EXPECT_EQ(error_chain_text(e), c.error) << c.address;
        }
    }
}

// One operation's requests share one lookup of the relay's address: every
// round of a pull, and whatever a copy of its endpoint asks. The next
// operation makes an endpoint of its own and looks the address up afresh.
TEST(RelayClient, OneEndpointLooksItsRelayUpOnce) {
    FakeRelay relay;
    const RelayEndpoint endpoint(relay.address(), std::nullopt, 0);
    const RelayEndpoint next_operation(relay.address(), std::nullopt, 0);
    const std::vector<Step> script = {
        {frame_bytes(FrameKind::Blobs, encode_blob_list({hex("01")}, 3))},
        {frame_bytes(FrameKind::Blobs, encode_blob_list({hex("02")}, 2))},
        {frame_bytes(FrameKind::Blobs, encode_blob_list({hex("03")}, 1))},
        {frame_bytes(FrameKind::Blobs, encode_blob_list({hex("04")}))},
        {frame_bytes(FrameKind::Deposited, {})},
        {frame_bytes(FrameKind::Blobs, encode_blob_list({}))},
    };
    auto operation = [&]() -> asio::awaitable<std::vector<Bytes>> {
        std::vector<Bytes> got = co_await pull_blobs(endpoint, qid(2));
        const RelayEndpoint copy = endpoint;
        for (Bytes& b : co_await peek_blobs(copy, qid(3))) got.push_back(std::move(b));
        co_await deposit_blob(copy, qid(4), hex("c0ffee"));
        // Only a copy of the next operation's endpoint asks: the lookup
        // still counts in the endpoint it was copied from.
        (void)co_await peek_blobs(RelayEndpoint(next_operation), qid(3));
        co_return got;
    };
    EXPECT_EQ(relay.run(script, operation()), (std::vector<Bytes>{hex("01"), hex("02"), hex("03"), hex("04")}));
    ASSERT_EQ(relay.received.size(), 6u) << "three pull rounds, a peek, a deposit, a peek";
    EXPECT_EQ(endpoint.lookups(), 1u);
    EXPECT_EQ(next_operation.lookups(), 1u);
}

// A lookup that failed is the answer for the rest of the operation: each
// later request fails with the very same error, without asking again.
TEST(RelayClient, AFailedLookupFailsEveryRequestOfTheOperationAlike) {
    struct Case {
        std::string address;
        std::string error;
    } cases[] = {
        {"127.0.0.1", "invalid socket address"},
        {"[localhost]:9", "the relay at [localhost]:9 is not answering: Host not found (authoritative)"},
    };
    for (const auto& c : cases) {
        const RelayEndpoint endpoint(c.address, std::nullopt, 0);
        asio::io_context ioc;
        auto requests = [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> errors;
            for (int i = 0; i < 3; ++i) {
                try {
                    if (i == 1)
                        co_await deposit_blob(endpoint, qid(1), hex("aa"));
                    else
                        (void)co_await pull_blobs(endpoint, qid(1));
                    errors.push_back("no error");
                } catch (const std::exception& e) {
                    errors.push_back(error_chain_text(e));
                }
            }
            co_return errors;
        };
        auto fut = asio::co_spawn(ioc, requests(), asio::use_future);
        ioc.run();
        EXPECT_EQ(fut.get(), std::vector<std::string>(3, c.error)) << c.address;
        EXPECT_EQ(endpoint.lookups(), 1u) << c.address;
    }
}

// Requests of one operation side by side, on several threads: the first to
// connect looks the relay up while the others wait for its answer.
TEST(RelayClient, RequestsSideBySideShareOneLookup) {
    TempDir dir;
    test::LoopbackRelay relay(0, dir.file("relay.bin"));
    // A name, not an address: its lookup goes to the resolver and takes a
    // while, long enough for other requests to come asking meanwhile.
    const std::string port = relay.address().substr(relay.address().rfind(':') + 1);
    const RelayEndpoint endpoint("localhost:" + port, std::nullopt, 0);
    constexpr size_t kRequests = 16;
    asio::io_context ioc;
    auto peeks = [&]() -> asio::awaitable<SideBySideOutcome<std::vector<Bytes>>> {
        co_return co_await side_by_side(
            kRequests, [&](size_t i) { return peek_blobs(endpoint, qid(static_cast<uint8_t>(i))); }, kRequests);
    };
    auto fut = asio::co_spawn(ioc, peeks(), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
    for (std::thread& t : threads) t.join();
    const auto outcome = fut.get();
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.succeeded, kRequests);
    EXPECT_EQ(relay.peeks.load(), kRequests);
    EXPECT_EQ(endpoint.lookups(), 1u);
}

// ---------------------------------------------------------------------------
// Passphrase mailbox against a scripted relay

// The mailbox of "correct horse battery staple". The blobs below were sealed
// with an independent ChaCha20-Poly1305 under its box key, the nonce first.
Secret<32> horse_secret() { return queue_secret(as_bytes("correct horse battery staple")); }
// "hello through the relay", nonce 00 01 .. 0b, associated data "velmora/mailbox".
const char* kHelloBlob =
    "000102030405060708090a0b"
    "aed0fc609c8bcff12d93620bbecf29183a16c0764c810af226c0790797f1d0654a54555d2c067f";
// The same message and nonce sealed with the associated data "velmora/chat".
const char* kOtherLabelBlob =
    "000102030405060708090a0b"
    "aed0fc609c8bcff12d93620bbecf29183a16c0764c810a311b5ed796144e9f19f420d5b66a0789";
// "caf\xc3\xa9 \xff!" (not UTF-8), nonce 20 21 .. 2b.
const char* kLatinBlob = "202122232425262728292a2beb6627ce4eeaf4c39e6382c702a0335d008dcc8e135e2685";
// The empty message, nonce 20 21 .. 2b.
const char* kEmptyBlob = "202122232425262728292a2bec21ee167e23238bea40dce0973bbffd";

QueueId queue_in(const Frame& request) {
    QueueId q{};
    if (request.body.size() >= q.size()) std::copy_n(request.body.begin(), q.size(), q.begin());
    return q;
}

uint64_t hour_now() { return unix_now() / 3600; }

TEST(MailboxWire, SendSealsUnderTheBoxKeyAtTheHoursLocation) {
    const Secret<32> secret = horse_secret();
    uint8_t next = 0;
    ScopedRandomOverride rng([&](std::span<uint8_t> out) {
        for (uint8_t& b : out) b = next++;
    });
    FakeRelay relay;
    const std::string address = relay.address();
    const uint64_t before = hour_now();
    testing::internal::CaptureStdout();
    relay.run({Step{frame_bytes(FrameKind::Deposited, {})}},
              mailbox_send(RelayEndpoint{address, std::nullopt, 0}, secret, text_bytes("hello through the relay")));
    const std::string out = testing::internal::GetCapturedStdout();
    const uint64_t after = hour_now();

    ASSERT_EQ(relay.received.size(), 1u);
    const Frame& f = relay.received[0];
    EXPECT_EQ(f.kind, 10);
    ASSERT_EQ(f.body.size(), kRelayRequestHeaderSize + 51);
    EXPECT_EQ(Bytes(f.body.begin() + kRelayRequestHeaderSize, f.body.end()), hex(kHelloBlob));
    const QueueId location = queue_in(f);
    EXPECT_TRUE(location == mailbox_location(secret.span(), before) ||
                location == mailbox_location(secret.span(), after));
    EXPECT_EQ(out, "✓ deposited a sealed message under token " + short_token(location) +
                       "… — the relay cannot read it.\n"
                       "  your peer pulls it with:  recv " + address + " <same passphrase>\n");
}

TEST(MailboxWire, RecvOpensThisHourThenTheLast) {
    const Secret<32> secret = horse_secret();
    struct Case {
        const char* name;
        std::vector<Bytes> this_hour, last_hour;
        const char* out;
    } cases[] = {
        {"messages, a foreign blob and a short one",
         {hex(kHelloBlob), hex(kOtherLabelBlob), hex("0001020304050607080910"), hex(kLatinBlob)},
         {hex(kEmptyBlob)},
         "📬 hello through the relay\n"
         "[a blob failed to decrypt — wrong passphrase?]\n"
         "📬 caf\xc3\xa9 \xef\xbf\xbd!\n"
         "📬 \n"
         "--- 3 message(s) pulled and burned from the relay ---\n"},
        {"only blobs that do not open", {hex(kOtherLabelBlob)}, {},
         "[a blob failed to decrypt — wrong passphrase?]\n"
         "(no messages waiting for this queue)\n"},
        {"nothing", {}, {}, "(no messages waiting for this queue)\n"},
    };
    for (const auto& c : cases) {
        FakeRelay relay;
        const uint64_t before = hour_now();
        testing::internal::CaptureStdout();
        relay.run({Step{frame_bytes(FrameKind::Blobs, encode_blob_list(c.this_hour))},
                   Step{frame_bytes(FrameKind::Blobs, encode_blob_list(c.last_hour))}},
                  mailbox_recv(RelayEndpoint{relay.address(), std::nullopt, 0}, secret));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.name;
        const uint64_t after = hour_now();

        // Two pulls: the current hour's location, then the previous hour's.
        ASSERT_EQ(relay.received.size(), 2u) << c.name;
        EXPECT_EQ(relay.received[0].kind, 11) << c.name;
        EXPECT_EQ(relay.received[1].kind, 11) << c.name;
        const QueueId first = queue_in(relay.received[0]), second = queue_in(relay.received[1]);
        bool matched = false;
        for (uint64_t e : {before, after})
            matched = matched || (first == mailbox_location(secret.span(), e) &&
                                  second == mailbox_location(secret.span(), e - 1));
        EXPECT_TRUE(matched) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Timeouts

TEST(RelayTimeout, SilentPeerTimesOutClosedPeerFailsAtOnce) {
    asio::io_context ioc;
    Socket a(ioc), b(ioc);
    asio::local::connect_pair(a, b);

    auto fut = asio::co_spawn(ioc, with_timeout(read_frame(b), std::chrono::milliseconds(50), "too slow"),
                              asio::use_future);
    ioc.run();
    try {
        fut.get();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "too slow");
        EXPECT_EQ(e.kind(), ErrorKind::TimedOut);
    }

    // The peer's end of stream wins over a timer that would run for minutes.
    a.close();
    ioc.restart();
    auto eof = asio::co_spawn(ioc, with_timeout(read_frame(b), std::chrono::minutes(10), "too slow"),
                              asio::use_future);
    ioc.run();
    try {
        eof.get();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "unexpected end of file");
    }

    // A result that arrives in time is passed through.
    Socket c(ioc), d(ioc);
    asio::local::connect_pair(c, d);
    asio::write(c, asio::buffer(encode_frame(12, hex("00000000"))));
    ioc.restart();
    auto ok = asio::co_spawn(ioc, with_timeout(read_frame(d), std::chrono::minutes(10), "too slow"),
                             asio::use_future);
    ioc.run();
    EXPECT_EQ(ok.get().body, hex("00000000"));
}

}  // namespace
}  // namespace velmora
