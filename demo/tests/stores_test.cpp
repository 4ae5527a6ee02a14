// The contact and history stores and the profile commands, each test in a
// fresh working directory: pinning texts and what gets saved, appends that
// must never lose an entry (stale copies, threads, unreadable files), file
// naming that can never leave the directory, and the commands' exact output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/commands.hpp"
#include "base/error.hpp"
#include "base/profile.hpp"
#include "offline/offline_store.hpp"
#include "stores/media_store.hpp"
#include "stores/stores.hpp"
#include "test_env.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Runs each test in its own empty directory, since every store is a file in
// the working directory.
class StoresTest : public test::InTempDir {
protected:

    // Builds a 32-byte key with every byte equal to fill. Cases can then name distinct identity
    // keys and roots by one byte, as key(0x11) against key(0x22).
    static std::array<uint8_t, 32> key(uint8_t fill) {
        std::array<uint8_t, 32> k;
        k.fill(fill);
        return k;
    }
    // A missing or unreadable file reads as empty bytes, so before-and-after comparisons still
    // work when nothing was ever written.
    static Bytes file_bytes(const std::string& path) { return read_file(path).value_or(Bytes{}); }
    static std::string contacts_file() { return profile_file("contacts"); }
    // Opens the contacts file with the device key. A missing file and one that fails to open both
    // give an empty map, so tests that must tell these apart check the file itself or the thrown
    // error.
    static ContactMap stored_contacts() {
        auto blob = read_file(contacts_file());
        if (!blob) return {};
        return open_contacts(device_key(), *blob).value_or(ContactMap{});
    }
    // A fatal assertion inside a void helper returns only from the helper, not from the calling
    // test, so a failed save is reported but the test goes on.
    static void store_contacts(const ContactMap& map) { ASSERT_TRUE(save_contacts(map)); }
    // Builds a contact as the tests expect it stored. A root_fill sets has_root and a pairwise
    // root of that fill, while nullopt leaves has_root unset.
    static Contact contact(uint8_t key_fill, bool verified, std::optional<uint8_t> root_fill) {
        Contact c;
        c.identity_key = key(key_fill);
        c.verified = verified;
        if (root_fill) {
            c.has_root = true;
            c.pairwise_root = Secret<32>(std::span<const uint8_t, 32>(key(*root_fill)));
        }
        return c;
    }
    // Seals the entries with the device key and writes them atomically. This sets up a history
    // file without going through the append path the tests exercise.
    static void write_log(const std::string& path, const std::vector<HistoryEntry>& entries) {
        ASSERT_TRUE(write_file_atomic(path, seal_message_log(entries, device_key())));
    }
    // Reads back what is on disk, not what a History holds in memory. A missing file and one that
    // cannot be opened both give an empty list.
    static std::vector<HistoryEntry> stored_log(const std::string& path) {
        auto blob = read_file(path);
        if (!blob) return {};
        return open_message_log(device_key(), *blob).value_or(std::vector<HistoryEntry>{});
    }
    // Returns everything f printed to stdout, so command output can be compared as one exact
    // string.
    template <class F>
    static std::string captured(F&& f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }

};

// Fingerprint text for a key of all-equal bytes, used to build the exact expected lines of
// warnings and listings.
std::string fp(uint8_t fill) {
    std::array<uint8_t, 32> k;
    k.fill(fill);
    return fingerprint_groups(k);
}

// ---- file naming ----

TEST_F(StoresTest, HistoryPathKeepsOnlyAsciiLettersAndDigits) {
    // Each case pairs a contact name with the safe part expected in its file name. Every character
    // other than an ASCII letter or digit becomes one '_', counted per character and not per byte.
    // An ill-formed byte counts as one character, and so does a truncated sequence.
    const struct {
        std::string name, safe;
    } cases[] = {
        {"bob", "bob"},
        {"Bob42", "Bob42"},
        {"a b", "a_b"},
        {"a.b", "a_b"},
        {"a_b", "a_b"},
        {"José", "Jos_"},         // one two-byte character, one '_'
        {"日本", "__"},           // three-byte characters
        {"x😀", "x_"},            // a four-byte character
        {"", ""},
        {"a/b", "a_b"},
        {"../../etc/passwd", "______etc_passwd"},
        {"127.0.0.1:9000", "127_0_0_1_9000"},
        {"\xff\xfe", "__"},       // each ill-formed byte is one character
        {"a\xE6\x97", "a_"},      // a truncated sequence is one character
    };
    // Each case checks the full file name and also that no '/' survives, so no name can point
    // outside the working directory. For example, "../../etc/passwd" loses its four dots and two
    // slashes to six '_'.
    for (const auto& c : cases) {
        const std::string path = history_path(c.name);
        EXPECT_EQ(path, profile_file("history-" + c.safe)) << c.name;
        EXPECT_EQ(path.find('/'), std::string::npos) << c.name;
    }
    // An empty name still gets a well-formed file name: the profile prefix and ".bin" suffix
    // surround an empty safe part.
    EXPECT_EQ(history_path(""), "velmora-" + profile_name() + "-history-.bin");
}

// ---- pinning ----

TEST_F(StoresTest, PinNewContactPrintsAndSavesWithRoot) {
    // A first pin prints the trust-on-first-use notice and stores the key unverified, together
    // with the session's root key(0x33).
    auto out = captured([] { tofu_pin_contact("bob", key(0x11), key(0x33)); });
    EXPECT_EQ(out,
              "📌 new contact 'bob' pinned (trust-on-first-use, NOT yet verified)\n"
              "    compare the safety emoji out-of-band, then run: velmora-demo verify \"bob\"\n");
    ContactMap stored = stored_contacts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.at("bob"), contact(0x11, false, 0x33));
}

// Every case pins bob again with the same identity key(0x11) and a new root key(0x44). The stored
// verified flag picks the message. Only a contact with no root yet takes the new root, which
// causes a rewrite.
TEST_F(StoresTest, PinKnownContactTextsAndWhatIsSaved) {
    const std::string known_unverified =
        "✓ known contact 'bob' — identity matches the pin (not yet verified)\n"
        "    to verify: compare the safety emoji, then run: velmora-demo verify \"bob\"\n";
    const std::string known_verified = "✅ known contact 'bob' — identity matches your VERIFIED pin\n";
    const struct {
        const char* what;
        Contact before;
        std::string text;
        Contact after;
        bool rewritten;
    } cases[] = {
        // A later session's root never replaces the first one.
        {"has root", contact(0x11, false, 0x33), known_unverified, contact(0x11, false, 0x33), false},
        {"verified with root", contact(0x11, true, 0x33), known_verified, contact(0x11, true, 0x33), false},
        {"no root yet", contact(0x11, false, std::nullopt), known_unverified, contact(0x11, false, 0x44), true},
        {"verified, no root", contact(0x11, true, std::nullopt), known_verified, contact(0x11, true, 0x44), true},
    };
    for (const auto& c : cases) {
        // carol is stored alongside bob to show that a rewrite keeps other contacts unchanged.
        store_contacts({{"bob", c.before}, {"carol", contact(0x55, true, 0x66)}});
        const Bytes before = file_bytes(contacts_file());
        auto out = captured([] { tofu_pin_contact("bob", key(0x11), key(0x44)); });
        EXPECT_EQ(out, c.text) << c.what;
        // Every save seals with a fresh salt, so equal bytes mean no write.
        EXPECT_EQ(file_bytes(contacts_file()) != before, c.rewritten) << c.what;
        ContactMap stored = stored_contacts();
        EXPECT_EQ(stored.at("bob"), c.after) << c.what;
        EXPECT_EQ(stored.at("carol"), contact(0x55, true, 0x66)) << c.what;
    }
}

// Tries both a verified contact with a root and an unverified one without a root. A different
// identity key must leave the file byte-identical, so neither the new key nor the new root is
// taken from the session.
TEST_F(StoresTest, PinChangedKeyWarnsAndNeverSaves) {
    for (auto before : {contact(0x11, true, 0x33), contact(0x11, false, std::nullopt)}) {
        store_contacts({{"bob", before}});
        const Bytes stored = file_bytes(contacts_file());
        auto out = captured([] { tofu_pin_contact("bob", key(0x22), key(0x44)); });
        // The pinned and presented fingerprints are printed one under the other for out-of-band
        // comparison.
        EXPECT_EQ(out, "⚠️  WARNING: identity for 'bob' has CHANGED since you pinned it!\n"
                       "     previously pinned: " + fp(0x11) + "\n"
                       "     now presenting:    " + fp(0x22) + "\n"
                       "     This is a key reset — or a man-in-the-middle. Verify out-of-band before trusting.\n");
        EXPECT_EQ(file_bytes(contacts_file()), stored);
    }
}

TEST_F(StoresTest, PinNameTheStoreCannotHoldThrowsAndWritesNothing) {
    // A 65536-byte name and a lone 0xff byte, which is not valid UTF-8. Both are rejected before
    // anything is printed or the contacts file is created.
    for (const std::string& name : {std::string(0x10000, 'a'), std::string("\xff")}) {
        ::testing::internal::CaptureStdout();
        EXPECT_THROW(tofu_pin_contact(name, key(0x11), key(0x33)), Error);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(fs::exists(contacts_file()));
    }
}

TEST_F(StoresTest, UnreadableContactsFileIsNeverReplaced) {
    // A directory in the file's place: it exists, yet reading it fails.
    fs::create_directory(contacts_file());
    try {
        tofu_pin_contact("bob", key(0x11), key(0x33));
        ADD_FAILURE() << "pinning over an unreadable contacts file succeeded";
    } catch (const Error& e) {
        // The error must start with the pin context and the read failure. rfind at position 0
        // tests only this prefix, so the OS text after the colon is left open.
        EXPECT_EQ(error_chain_text(e).rfind("could not pin 'bob': cannot read contacts file " + contacts_file() + ": ", 0),
                  0u)
            << error_chain_text(e);
    }
    // The directory survives and a later load also throws, so an unreadable store is never taken
    // as empty and overwritten.
    EXPECT_TRUE(fs::is_directory(contacts_file()));
    EXPECT_THROW((void)load_contacts(), Error);
}

// bob has no root yet, so pinning him must save his first root. dave is new, so pinning him must
// save too. Both saves therefore hit the failing write.
TEST_F(StoresTest, PinThatCannotBeSavedFailsAndPrintsNothing) {
    store_contacts({{"bob", contact(0x11, false, std::nullopt)}, {"carol", contact(0x55, true, 0x66)}});
    const Bytes stored = file_bytes(contacts_file());
    // A new name, and a known one whose first root is to be stored: both
    // must save, and a save that fails reports no pin.
    for (const char* name : {"dave", "bob"}) {
        ::testing::internal::CaptureStdout();
        try {
            // While this guard is in scope, writes fail; the expected text shows the OS error
            // "File too large".
            test::FailFileWrites no_writes;
            tofu_pin_contact(name, key(0x11), key(0x33));
            ADD_FAILURE() << name << ": a pin that was not saved succeeded";
        } catch (const Error& e) {
            // The whole chain is checked exactly: the pin context, then the write failure naming
            // the contacts file.
            EXPECT_EQ(error_chain_text(e), std::string("could not pin '") + name + "': cannot write contacts file " +
                                               contacts_file() + ": File too large (os error 27)");
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << name;
        // The failed pin left the file exactly as stored and printed no notice.
        EXPECT_EQ(file_bytes(contacts_file()), stored) << name;
    }
}

// Eight threads pin eight names with keys key(0) to key(7) at once. A final count of eight shows
// that no read-change-write overwrote another thread's pin. The notices are captured only to keep
// them out of the test output.
TEST_F(StoresTest, ConcurrentPinsAreAllKept) {
    constexpr int kThreads = 8;
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            tofu_pin_contact("peer" + std::to_string(t), key(static_cast<uint8_t>(t)), key(0x77));
        });
    }
    for (auto& th : threads) th.join();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(stored_contacts().size(), static_cast<size_t>(kThreads));
}

// ---- histories ----

TEST_F(StoresTest, AppendRecordsEntryInFileAndMemory) {
    // Loading a history that has no file gives an empty list bound to that path, ready for
    // appends.
    History h = load_history(history_path("bob"));
    EXPECT_EQ(h.path, history_path("bob"));
    EXPECT_TRUE(h.entries.empty());
    // time() reads a coarse clock that can trail the precise one by a tick:
    // compare with the precise clock and a second of slack either way.
    auto now_ms = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    // A timestamp stored in seconds would be about a thousandth of `before` and fail EXPECT_GE
    // below.
    const uint64_t before = now_ms() - 1000;
    history_append(h, false, "hello");
    history_append(h, true, "hi there");
    const uint64_t after = now_ms() + 1000;

    const auto stored = stored_log(h.path);
    ASSERT_EQ(stored.size(), 2u);
    // Memory and file hold the same two entries in append order.
    EXPECT_EQ(stored, h.entries);
    EXPECT_EQ(stored[0].text, "hello");
    EXPECT_FALSE(stored[0].from_peer);
    EXPECT_EQ(stored[1].text, "hi there");
    EXPECT_TRUE(stored[1].from_peer);
    for (const auto& e : stored) {
        EXPECT_GE(e.ts_ms, before);  // milliseconds, not seconds
        EXPECT_LE(e.ts_ms, after);
    }
    EXPECT_LE(stored[0].ts_ms, stored[1].ts_ms);
}

// Both copies start empty. b's append must read the file to keep "one", which b never saw. a's
// later append must then keep "two". Afterwards a's memory equals the file, so an append refreshes
// the copy from disk.
TEST_F(StoresTest, AppendKeepsEntriesAddedThroughAnotherCopy) {
    const std::string path = history_path("bob");
    History a = load_history(path);
    History b = load_history(path);
    history_append(a, false, "one");
    history_append(b, true, "two");  // b never saw "one"
    history_append(a, false, "three");
    std::vector<std::string> texts;
    for (const auto& e : stored_log(path)) texts.push_back(e.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(a.entries, stored_log(path));
}

// Eight writers each add 20 entries to one file, 160 in all. Each writer's entries must come out
// complete and in its own order, whatever the interleaving.
TEST_F(StoresTest, ConcurrentAppendsAreAllKeptInEachWritersOrder) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20;
    const std::string path = history_path("bob");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &path] {
            History h = load_history(path);  // each writer holds its own stale copy
            for (int i = 0; i < kPerThread; ++i) {
                // Even threads append through their own History, and odd ones by name through
                // append_contact_history, so both paths contend for the same file. t % 4 varies
                // the direction flag among the even threads.
                if (t % 2 == 0) {
                    history_append(h, t % 4 == 0, std::to_string(t) + ":" + std::to_string(i));
                } else {
                    append_contact_history("bob", true, std::to_string(t) + ":" + std::to_string(i));
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    const auto stored = stored_log(path);
    ASSERT_EQ(stored.size(), static_cast<size_t>(kThreads * kPerThread));
    // next[t] is the index expected next from writer t. Texts read "t:i", so each writer's entries
    // must appear as 0, 1, 2 and so on, with none missing or repeated.
    std::vector<int> next(kThreads, 0);
    for (const auto& e : stored) {
        const auto colon = e.text.find(':');
        ASSERT_NE(colon, std::string::npos);
        const int t = std::stoi(e.text.substr(0, colon));
        EXPECT_EQ(std::stoi(e.text.substr(colon + 1)), next[t]++) << e.text;
    }
    // Each counter reaching 20 proves no writer's tail was lost.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

// Another process of the profile (a forked child standing in for the
// browser interface beside a command) appends to the same history at the
// same time: every entry of both is kept.
TEST_F(StoresTest, AppendsFromTwoProcessesAreAllKept) {
    constexpr int kEach = 25;
    (void)device_key();  // made once, before the child shares it
    // The child appends its 25 entries while the parent appends its own 25. The child counts
    // failures instead of letting an exception escape.
    const pid_t child = ::fork();
    if (child == 0) {
        int failed = 0;
        for (int i = 0; i < kEach; ++i) {
            try {
                append_contact_history("bob", true, "child:" + std::to_string(i));
            } catch (...) {
                ++failed;
            }
        }
        ::_exit(failed == 0 ? 0 : 1);
    }
    // The parent appends through the same by-name path at the same moment.
    for (int i = 0; i < kEach; ++i) append_contact_history("bob", false, "parent:" + std::to_string(i));
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child's exit code carries its result. A nonzero code or an abnormal end fails here,
    // before counting.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto stored = stored_log(history_path("bob"));
    EXPECT_EQ(stored.size(), static_cast<size_t>(2 * kEach));
    int parent = 0, from_child = 0;
    // Entries are split by text prefix. Exactly 25 of each, 50 in all, means neither process's
    // write dropped the other's entries.
    for (const auto& e : stored) (e.text.starts_with("child:") ? from_child : parent)++;
    EXPECT_EQ(parent, kEach);
    EXPECT_EQ(from_child, kEach);
}

// The same for the contacts file: each process pins its own names at once,
// and none is lost to the other's read-change-write.
TEST_F(StoresTest, PinsFromTwoProcessesAreAllKept) {
    // Key bases 0x10 and 0x80 give the parent key(0x10) to key(0x1E) and the child key(0x80) to
    // key(0x8E), so no two names share an identity key.
    constexpr int kEach = 15;
    (void)device_key();
    auto pin_all = [](const char* prefix, uint8_t key_base) {
        for (int i = 0; i < kEach; ++i)
            tofu_pin_contact(prefix + std::to_string(i), key(static_cast<uint8_t>(key_base + i)), key(0x77));
    };
    const pid_t child = ::fork();
    // The child's pin notices go into its own capture. Any exception becomes exit code 1, and
    // _exit ends the child without running the rest of the test.
    if (child == 0) {
        ::testing::internal::CaptureStdout();
        try {
            pin_all("child", 0x80);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    captured([&] { pin_all("parent", 0x10); });
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Thirty contacts means each process's save kept the other's pins.
    EXPECT_EQ(load_contacts().size(), static_cast<size_t>(2 * kEach));
}

TEST_F(StoresTest, UnreadableHistoryFileFailsTheAppend) {
    const std::string path = history_path("bob");
    // h holds one entry in memory only, and the file's path is then made a directory.
    History h{path, {{"earlier", 5, true}}};
    fs::create_directory(path);
    try {
        history_append(h, false, "lost?");
        ADD_FAILURE() << "append over an unreadable history succeeded";
    } catch (const Error& e) {
        // Only the prefix is fixed: the read failure naming the path. The OS text after it is left
        // open.
        EXPECT_EQ(error_chain_text(e).rfind("cannot read history file " + path + ": ", 0), 0u) << error_chain_text(e);
    }
    EXPECT_THROW(append_contact_history("bob", true, "lost?"), Error);
    EXPECT_TRUE(fs::is_directory(path));
    // The failed append left memory unchanged: "lost?" was not added.
    EXPECT_EQ(h.entries, (std::vector<HistoryEntry>{{"earlier", 5, true}}));
    // Loading and viewing also throw, so a file that cannot be read never passes as an empty
    // history.
    EXPECT_THROW((void)load_history(path), Error);
    EXPECT_THROW((void)load_history_view("bob"), Error);
}

TEST_F(StoresTest, AppendThatCannotBeWrittenFailsAndKeepsFileAndMemory) {
    const std::string path = history_path("bob");
    write_log(path, {{"earlier", 5, true}});
    const Bytes before = file_bytes(path);
    History h = load_history(path);
    {
        // With writes failing, both the History append and the by-name append throw. The exact
        // text names the history file and the OS error.
        test::FailFileWrites no_writes;
        try {
            history_append(h, false, "lost?");
            ADD_FAILURE() << "an append that was not written succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(error_chain_text(e), "cannot write history file " + path + ": File too large (os error 27)");
        }
        EXPECT_THROW(append_contact_history("bob", true, "lost?"), Error);
    }
    // Neither the file bytes nor the in-memory entries gained "lost?".
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_EQ(h.entries, (std::vector<HistoryEntry>{{"earlier", 5, true}}));
}

// What damage does to a store file: every way below must stop whatever reads
// or writes the store, with the file left byte for byte as it was.
std::vector<std::pair<std::string, Bytes>> damaged_versions(const Bytes& good, const Bytes& other_device_seal) {
    // Flips the lowest bit of one byte in a copy, keeping the length unchanged.
    auto flipped = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 0x01;
        return b;
    };
    // One extra zero byte at the end changes the length, though every original byte is intact.
    Bytes appended = good;
    appended.push_back(0x00);
    // Each pair is a label for failure messages plus the bytes to put in the file. The "cut to 10"
    // case takes the first ten bytes of the sealed file. The other-device seal is well formed but
    // opens only under a different key.
    return {
        {"truncated", Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() / 2))},
        {"cut to 10 bytes", Bytes(good.begin(), good.begin() + 10)},
        {"empty", {}},
        {"first byte flipped", flipped(0)},
        {"middle byte flipped", flipped(good.size() / 2)},
        {"last byte flipped", flipped(good.size() - 1)},
        {"byte appended", appended},
        {"sealed under another device key", other_device_seal},
    };
}

// The same text covers every kind of damage. A wrong device key and corruption both just fail to
// open, so the message names both causes and the file.
std::string damaged_text(std::string_view what, const std::string& path) {
    return std::string(what) + " " + path +
           " cannot be opened: damaged, or sealed under another device key; move it aside to start afresh";
}

TEST_F(StoresTest, DamagedContactsFileStopsEveryUseAndIsNeverWritten) {
    // other is a device key of 0x99 bytes. Sealing the same map under it gives a well-formed file
    // that this device cannot open.
    const Secret<32> other(std::span<const uint8_t, 32>(key(0x99)));
    const ContactMap map{{"bob", contact(0x11, false, 0x33)}};
    store_contacts(map);
    // A history file for bob lets the test show that a remove blocked by damaged contacts never
    // deletes bob's history.
    write_log(history_path("bob"), {{"hi", 1, false}});
    const Bytes history = file_bytes(history_path("bob"));
    const std::string expected = damaged_text("contacts file", contacts_file());
    // Each use is paired with the context its error must begin with. Loading and listing add none.
    const struct {
        const char* what;
        std::function<void()> run;
        std::string context;  // what the command says it could not do
    } uses[] = {
        {"load", [] { (void)load_contacts(); }, ""},
        {"contacts", [] { cmd_contacts(); }, ""},
        {"verify", [] { cmd_verify("bob"); }, "could not mark 'bob' as verified: "},
        {"remove", [] { cmd_remove("bob"); }, "could not remove 'bob': "},
        {"pin a new name", [] { tofu_pin_contact("dave", key(0x22), key(0x44)); }, "could not pin 'dave': "},
        {"pin a known name", [] { tofu_pin_contact("bob", key(0x11), key(0x44)); }, "could not pin 'bob': "},
    };
    // For each of the eight damaged contents, all six uses run, 48 checks in all. Each expects the
    // context plus the damaged-file text, no output, and both files left byte for byte.
    for (const auto& [damage, content] : damaged_versions(file_bytes(contacts_file()), seal_contacts(map, other.span()))) {
        ASSERT_TRUE(write_file_atomic(contacts_file(), content));
        for (const auto& use : uses) {
            ::testing::internal::CaptureStdout();
            try {
                use.run();
                ADD_FAILURE() << damage << " / " << use.what << ": succeeded";
            } catch (const Error& e) {
                EXPECT_EQ(error_chain_text(e), use.context + expected) << damage << " / " << use.what;
            }
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << damage << " / " << use.what;
            EXPECT_EQ(file_bytes(contacts_file()), content) << damage << " / " << use.what;
            EXPECT_EQ(file_bytes(history_path("bob")), history) << damage << " / " << use.what;
        }
    }
}

TEST_F(StoresTest, DamagedHistoryFileStopsEveryUseAndIsNeverWritten) {
    const Secret<32> other(std::span<const uint8_t, 32>(key(0x99)));
    const std::vector<HistoryEntry> entries{{"hi", 1, false}, {"hello", 2, true}};
    const std::string path = history_path("bob");
    write_log(path, entries);
    const std::string expected = damaged_text("history file", path);
    const struct {
        const char* what;
        std::function<void()> run;
    } uses[] = {
        {"load", [&] { (void)load_history(path); }},
        {"view", [] { (void)load_history_view("bob"); }},
        {"history", [] { cmd_history("bob"); }},
        {"append", [&] {
             // A fresh empty History is used, so the failure must come from reading the file, not
             // from the copy.
             History h{path, {}};
             history_append(h, true, "more");
         }},
        {"append for a contact", [] { append_contact_history("bob", true, "more"); }},
    };
    // Here no use adds context: each error is the bare damaged-file text.
    for (const auto& [damage, content] : damaged_versions(file_bytes(path), seal_message_log(entries, other.span()))) {
        ASSERT_TRUE(write_file_atomic(path, content));
        for (const auto& use : uses) {
            ::testing::internal::CaptureStdout();
            try {
                use.run();
                ADD_FAILURE() << damage << " / " << use.what << ": succeeded";
            } catch (const Error& e) {
                EXPECT_EQ(error_chain_text(e), expected) << damage << " / " << use.what;
            }
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << damage << " / " << use.what;
            EXPECT_EQ(file_bytes(path), content) << damage << " / " << use.what;
        }
    }
}

// defuse_media_marker replaces only a leading 0x02 with the three bytes of the Unicode replacement
// character and keeps the rest. A 0x02 later in the text is kept, as is a different control byte
// in first place such as 0x01.
TEST_F(StoresTest, PeerTextNeverReadsAsMediaMarker) {
    const std::string marker = "\x02" "1700000000-1\x02image/png";
    const std::string defused = "\xEF\xBF\xBD" "1700000000-1\x02image/png";
    const struct {
        std::string in, out;
    } cases[] = {
        {marker, defused}, {"\x02", "\xEF\xBF\xBD"}, {"", ""}, {"a\x02", "a\x02"}, {"\x01x", "\x01x"},
    };
    for (const auto& c : cases) EXPECT_EQ(defuse_media_marker(c.in), c.out);

    // The same marker text is appended four times: twice through the History and twice by name.
    History h = load_history(history_path("bob"));
    history_append(h, true, marker);   // from the peer: defused
    history_append(h, false, marker);  // the user's own: as given
    // The program's own markers are recorded as given in both directions.
    append_contact_history("bob", false, marker);
    append_contact_history("bob", true, marker);
    const auto stored = stored_log(h.path);
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0].text, defused);
    EXPECT_EQ(stored[1].text, marker);
    EXPECT_EQ(stored[2].text, marker);
    EXPECT_EQ(stored[3].text, marker);
}

// The byte 0xff is not valid UTF-8, and the append replaces it with the replacement character. The
// in-memory copy holds this repaired text rather than the input, so memory and file match.
TEST_F(StoresTest, IllFormedTextIsStoredRepairedAndMemoryMatchesFile) {
    History h = load_history(history_path("bob"));
    history_append(h, false, "ok\xff" "end");
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(h.entries[0].text, "ok\xEF\xBF\xBD" "end");
    EXPECT_EQ(stored_log(h.path), h.entries);
}

TEST_F(StoresTest, HistoryViewMapsDirectionAndKeepsOrder) {
    // The entries are out of time order (3 comes after 2000), which shows the view keeps file
    // order rather than sorting.
    write_log(history_path("José"), {{"from peer", 1000, true}, {"from me", 2000, false}, {"again", 3, true}});
    // Every name that sanitises alike reads the same file.
    for (const char* name : {"José", "Jos_", "Jos."}) {
        // The view turns the stored from_peer into from_me: from_peer true reads as from_me false.
        EXPECT_EQ(load_history_view(name), (std::vector<HistoryViewEntry>{
                                               {1000, false, "from peer"}, {2000, true, "from me"}, {3, false, "again"}}))
            << name;
    }
    // A name with no file gives an empty view, not an error.
    EXPECT_TRUE(load_history_view("nobody").empty());

    // For append_contact_history the flag runs the other way from history_append's. Here true
    // records an entry with from_peer false, one the user sent.
    append_contact_history("carol", true, "sent");
    append_contact_history("carol", false, "received");
    const auto stored = stored_log(history_path("carol"));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_FALSE(stored[0].from_peer);
    EXPECT_TRUE(stored[1].from_peer);
    const auto view = load_history_view("carol");
    ASSERT_EQ(view.size(), 2u);
    EXPECT_TRUE(view[0].from_me);
    EXPECT_FALSE(view[1].from_me);
    // Timestamps pass into the view unchanged, still in milliseconds.
    EXPECT_EQ(view[0].ts, stored[0].ts_ms);
}

// history_lock_for gives one shared lock object per exact file name. Equal names return the same
// object. Names differing in one letter, or only in case, return different ones.
TEST_F(StoresTest, HistoryLockIsOnePerFileName) {
    auto a = history_lock_for("velmora-x-history-a.bin");
    auto b = history_lock_for("velmora-x-history-b.bin");
    EXPECT_EQ(a, history_lock_for("velmora-x-history-a.bin"));
    EXPECT_NE(a, b);
    EXPECT_NE(a, history_lock_for("velmora-x-history-A.bin"));
    // The lock guards appends: while it is held no append can finish.
    std::unique_lock held(*history_lock_for(history_path("dave")));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        append_contact_history("dave", true, "waits");
        done = true;
    });
    // Give a writer that ignored the lock ample chance to finish; one that
    // honours it cannot, however long this takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // After 200 ms the append has neither finished nor created the file. Once the lock is released
    // it completes and writes exactly one entry.
    EXPECT_FALSE(done.load());
    EXPECT_FALSE(fs::exists(history_path("dave")));
    held.unlock();
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(stored_log(history_path("dave")).size(), 1u);
}

// Milliseconds are dropped, not rounded: 999 stays 00:00:00, and 86399999 is 23:59:59 of the first
// day. 5097600000 ms is 59 days, January's 31 plus February's 28, so it lands on 1970-03-01. 2000
// has a February 29 and 2100 does not. Years past 9999 print with more digits, and UINT64_MAX
// still gives a date.
TEST(HistoryTimeText, CalendarCases) {
    const struct {
        uint64_t ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {999, "1970-01-01 00:00:00 UTC"},
        {86399999, "1970-01-01 23:59:59 UTC"},
        {86400000, "1970-01-02 00:00:00 UTC"},
        {5097600000, "1970-03-01 00:00:00 UTC"},
        {951782400000, "2000-02-29 00:00:00 UTC"},
        {1709210096789, "2024-02-29 12:34:56 UTC"},
        {4107542399000, "2100-02-28 23:59:59 UTC"},
        {4107542400000, "2100-03-01 00:00:00 UTC"},  // 2100 is not a leap year
        {253402300799000, "9999-12-31 23:59:59 UTC"},
        {253433926923000, "10001-01-01 01:02:03 UTC"},
        {UINT64_MAX, "584556019-04-03 14:25:51 UTC"},
    };
    for (const auto& c : cases) EXPECT_EQ(history_time_text(c.ms), c.text) << c.ms;
}

// ---- profile commands ----

TEST_F(StoresTest, ContactsCommandListsInByteOrder) {
    // An empty store prints a single line naming the profile.
    const std::string profile = profile_name();
    EXPECT_EQ(captured([] { cmd_contacts(); }), "(no pinned contacts for profile '" + profile + "')\n");
    store_contacts({{"bob", contact(0x11, true, 0x33)}, {"Bob", contact(0x22, false, std::nullopt)},
                    {"alice", contact(0xAB, false, 0x01)}});
    // Names sort by bytes, so uppercase "Bob" comes before "alice" and "bob". Each line shows the
    // fingerprint and whether the pin is verified. Whether a root is stored plays no part in the
    // listing.
    EXPECT_EQ(captured([] { cmd_contacts(); }), "pinned contacts (profile '" + profile + "'):\n"
                                                "  Bob  ->  " + fp(0x22) + "  [pinned (unverified)]\n"
                                                "  alice  ->  " + fp(0xAB) + "  [pinned (unverified)]\n"
                                                "  bob  ->  " + fp(0x11) + "  [✓ verified]\n");
}

TEST_F(StoresTest, HistoryCommandPrintsStoredConversation) {
    const std::string profile = profile_name();
    // With no file the command prints one line and raises no error.
    EXPECT_EQ(captured([] { cmd_history("bob"); }),
              "(no message history with 'bob' for profile '" + profile + "')\n");
    // Not pinned at all: the stored file is shown all the same.
    write_log(history_path("bob"), {{"hi", 0, false},
                                    {"hello back", 951782400000, true},
                                    {"line\nforged\x1b[2J\x7f\xC2\x85\ttab é", 86399999, true}});
    EXPECT_EQ(captured([] { cmd_history("bob"); }),
              "conversation with 'bob' (3 message(s)):\n"
              "  [1970-01-01 00:00:00 UTC] you> hi\n"
              "  [2000-02-29 00:00:00 UTC] peer> hello back\n"
              "  [1970-01-01 23:59:59 UTC] peer> line\\u{a}forged\\u{1b}[2J\\u{7f}\\u{85}\ttab é\n");
    // The name is shown as typed, the file found through its safe form.
    EXPECT_EQ(captured([] { cmd_history("b.o.b"); }).rfind("(no message history with 'b.o.b'", 0), 0u);
    // "b.o.b" reads the file of its safe form, while the header keeps the name as typed.
    write_log(history_path("b.o.b"), {{"x", 0, false}});
    EXPECT_EQ(captured([] { cmd_history("b.o.b"); }).rfind("conversation with 'b.o.b' (1 message(s)):\n", 0), 0u);
}

TEST_F(StoresTest, HistoryCommandShowsNothingForAnAbsentOrEmptyLogOnly) {
    const std::string none = "(no message history with 'bob' for profile '" + profile_name() + "')\n";
    const std::string path = history_path("bob");
    EXPECT_EQ(captured([] { cmd_history("bob"); }), none);
    // A sealed log with no entries prints the same line as no file at all.
    write_log(path, {});
    EXPECT_EQ(captured([] { cmd_history("bob"); }), none);
    fs::remove(path);
    // A directory in place of the log is an error, and nothing is printed before it.
    fs::create_directory(path);
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(cmd_history("bob"), Error);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(StoresTest, VerifyCommandMarksAndRewritesEachTime) {
    // Verifying an unknown name prints a hint and does not create a contacts file.
    EXPECT_EQ(captured([] { cmd_verify("bob"); }), "no pinned contact named 'bob' (run 'contacts' to list them).\n");
    EXPECT_FALSE(fs::exists(contacts_file()));

    store_contacts({{"bob", contact(0x11, false, 0x33)}, {"carol", contact(0x22, false, std::nullopt)}});
    // The second round verifies a contact already verified and still rewrites the file, printing
    // the same text. carol is unchanged each round.
    for (int round = 0; round < 2; ++round) {
        const Bytes before = file_bytes(contacts_file());
        EXPECT_EQ(captured([] { cmd_verify("bob"); }), "✓ contact 'bob' marked as verified.\n");
        EXPECT_NE(file_bytes(contacts_file()), before) << round;  // fresh salt: a rewrite
        ContactMap stored = stored_contacts();
        EXPECT_EQ(stored.at("bob"), contact(0x11, true, 0x33));
        EXPECT_EQ(stored.at("carol"), contact(0x22, false, std::nullopt));
    }
    const Bytes before = file_bytes(contacts_file());
    // Names match case-sensitively: "BOB" is unknown, and the file is untouched.
    EXPECT_EQ(captured([] { cmd_verify("BOB"); }), "no pinned contact named 'BOB' (run 'contacts' to list them).\n");
    EXPECT_EQ(file_bytes(contacts_file()), before);
}

TEST_F(StoresTest, RemoveCommandForgetsContactAndHistory) {
    store_contacts({{"bob", contact(0x11, true, 0x33)}, {"carol", contact(0x22, false, std::nullopt)}});
    write_log(history_path("bob"), {{"hi", 1, false}});
    write_log(history_path("carol"), {{"yo", 2, true}});

    const Bytes before = file_bytes(contacts_file());
    // "Bob" does not match "bob": nothing is written, and bob's history stays.
    EXPECT_EQ(captured([] { cmd_remove("Bob"); }), "no pinned contact named 'Bob'.\n");
    EXPECT_EQ(file_bytes(contacts_file()), before);
    EXPECT_TRUE(fs::exists(history_path("bob")));

    // The removal deletes the contact entry and its history file, and leaves carol's contact and
    // history alone.
    EXPECT_EQ(captured([] { cmd_remove("bob"); }), "removed contact 'bob' and its message history.\n");
    ContactMap stored = stored_contacts();
    EXPECT_EQ(stored.count("bob"), 0u);
    EXPECT_EQ(stored.at("carol"), contact(0x22, false, std::nullopt));
    EXPECT_FALSE(fs::exists(history_path("bob")));
    EXPECT_EQ(stored_log(history_path("carol")).size(), 1u);

    // Without a history file the removal still succeeds.
    EXPECT_EQ(captured([] { cmd_remove("carol"); }), "removed contact 'carol' and its message history.\n");
    // Removing the last contact leaves an empty map, but the contacts file itself stays.
    EXPECT_TRUE(stored_contacts().empty());
    EXPECT_TRUE(fs::exists(contacts_file()));
    EXPECT_FALSE(fs::exists(history_path("carol")));
    // A repeated removal is a plain not-found message, not an error.
    EXPECT_EQ(captured([] { cmd_remove("carol"); }), "no pinned contact named 'carol'.\n");
}

TEST_F(StoresTest, CommandsFailOnUnreadableContactsAndLeaveThem) {
    fs::create_directory(contacts_file());
    write_log(history_path("bob"), {{"hi", 1, false}});
    // The cause is the exact read failure. verify and remove put their own context before it,
    // while listing adds none.
    const std::string cause = "cannot read contacts file " + contacts_file() + ": Is a directory (os error 21)";
    const struct {
        const char* what;
        std::function<void()> run;
        std::string error;
    } cases[] = {
        {"contacts", [] { cmd_contacts(); }, cause},
        {"verify", [] { cmd_verify("bob"); }, "could not mark 'bob' as verified: " + cause},
        {"remove", [] { cmd_remove("bob"); }, "could not remove 'bob': " + cause},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        try {
            c.run();
            ADD_FAILURE() << c.what << ": succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(error_chain_text(e), c.error) << c.what;
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.what;
    }
    // The directory is left in place and bob's history still exists, so the failed remove never
    // reached the history.
    EXPECT_TRUE(fs::is_directory(contacts_file()));
    EXPECT_TRUE(fs::exists(history_path("bob")));
}

TEST_F(StoresTest, VerifyAndRemoveThatCannotBeSavedFailAndSayWhat) {
    store_contacts({{"bob", contact(0x11, false, 0x33)}});
    write_log(history_path("bob"), {{"hi", 1, false}});
    const Bytes contacts = file_bytes(contacts_file());
    const Bytes history = file_bytes(history_path("bob"));
    // Both commands must save the contacts file, so both hit the failing write and report it under
    // their own context.
    const std::string cause = "cannot write contacts file " + contacts_file() + ": File too large (os error 27)";
    const struct {
        const char* what;
        std::function<void()> run;
        std::string error;
    } cases[] = {
        {"verify", [] { cmd_verify("bob"); }, "could not mark 'bob' as verified: " + cause},
        {"remove", [] { cmd_remove("bob"); }, "could not remove 'bob': " + cause},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        try {
            test::FailFileWrites no_writes;
            c.run();
            ADD_FAILURE() << c.what << ": succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(error_chain_text(e), c.error) << c.what;
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.what;
        EXPECT_EQ(file_bytes(contacts_file()), contacts) << c.what;
        // bob's history survives a remove whose contacts save failed. The history is not deleted
        // unless the contact's removal was saved.
        EXPECT_EQ(file_bytes(history_path("bob")), history) << c.what;
    }
}

TEST_F(StoresTest, RemoveSaysWhenTheHistoryCannotBeDeleted) {
    store_contacts({{"bob", contact(0x11, false, 0x33)}});
    // A directory holding an entry sits in place of bob's history file.
    fs::create_directories(history_path("bob") + "/inside");  // unlink fails on it
    ::testing::internal::CaptureStdout();
    try {
        cmd_remove("bob");
        ADD_FAILURE() << "remove succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(error_chain_text(e), "removed contact 'bob', but cannot delete history file " + history_path("bob") +
                                           ": Is a directory (os error 21)");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The contact is already saved as removed when the error is raised, and the error text says
    // so. Nothing is printed.
    EXPECT_TRUE(stored_contacts().empty());
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The channel and the files beside it left for a key (a removal stopped
// before they went, a root given up) go when that key next gets a root,
// unless another name runs a chain with it: the new root must never load
// the old chain.
TEST_F(StoresTest, PinRemovesFilesLeftForAKeyNoOtherContactRunsAChainWith) {
    // Five per-key files are named from the own compact fingerprint and the peer key key(0x42).
    const PublicKey peer = key(0x42);
    const std::string own = compact_fingerprint(load_or_create_identity().public_key());
    const std::vector<std::string> files = {offline_channel_path(own, peer), offline_spool_path(own, peer),
                                            skipped_keys_path(own, peer), sent_journal_path(own, peer),
                                            prekey_spares_path(own, peer)};
    struct Case {
        const char* what;
        ContactMap before;
        bool removed;
    };
    // The four starting maps are: another name with a root for the key, bob without a root, bob
    // with a root, and no holder of the key at all.
    ContactMap other_name;
    other_name.emplace("bobby", contact(0x42, false, 7));
    ContactMap without_root;
    without_root.emplace("bob", contact(0x42, true, std::nullopt));
    ContactMap with_root;
    with_root.emplace("bob", contact(0x42, false, 7));
    ContactMap nobody;
    nobody.emplace("carol", contact(0x43, false, 7));
    // Pinning bob with key(0x42) and root key(9) removes the files unless a contact already has a
    // root for key(0x42), whether under bob or under another name such as bobby.
    const std::vector<Case> cases = {{"no contact holds the key", nobody, true},
                                     {"bob holds it without a root", without_root, true},
                                     {"another name runs a chain with it", other_name, false},
                                     {"bob holds it with a root (kept)", with_root, false}};
    for (const Case& c : cases) {
        store_contacts(c.before);
        // Each file is re-created with some bytes before every case, so only its existence after
        // the pin is checked.
        for (const std::string& f : files) ASSERT_TRUE(write_file_atomic(f, test::seq(1, 8)));
        (void)captured([&] { tofu_pin_contact("bob", peer, key(9)); });
        for (const std::string& f : files) EXPECT_EQ(std::filesystem::exists(f), !c.removed) << c.what << ": " << f;
        // In every case bob ends with a root: either newly stored, or the one kept from before.
        EXPECT_TRUE(stored_contacts().at("bob").has_root) << c.what;
    }
}

TEST_F(StoresTest, SentMessagesMarkedNeverDeliveredReadAsSuchEverywhere) {
    // An own media entry, used to check that marking keeps its media id readable.
    const std::string marker = media_marker("17-3", "image/png");
    write_log(history_path("bob"), {{"before the pin", 999, false},
                                    {"reply", 1500, true},
                                    {"first", 2000, false},
                                    {marker, 2500, false},
                                    {std::string(kNeverDeliveredMark) + "marked before", 3000, false}});
    // Own entries later than the cutoff 1000 are marked: "first" and the media marker, 2 in all.
    // The own entry at 999, the peer's reply and the entry already carrying the mark are left
    // alone. That is why a second run marks nothing.
    EXPECT_EQ(mark_sent_never_delivered("bob", 1000), 2u);
    EXPECT_EQ(mark_sent_never_delivered("bob", 1000), 0u);  // a rerun marks nothing twice
    const auto stored = stored_log(history_path("bob"));
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored[0].text, "before the pin");
    EXPECT_EQ(stored[1].text, "reply");
    EXPECT_EQ(stored[2].text, std::string(kNeverDeliveredMark) + "first");
    EXPECT_EQ(stored[4].text, std::string(kNeverDeliveredMark) + "marked before");
    // The media still names its copy.
    EXPECT_EQ(media_marker_id(stored[3].text), std::optional<std::string_view>("17-3"));
    // The view strips the mark from the text and sets the fourth field instead. The marked media
    // entry keeps its marker text in the view.
    EXPECT_EQ(load_history_view("bob"), (std::vector<HistoryViewEntry>{{999, true, "before the pin", false},
                                                                        {1500, false, "reply", false},
                                                                        {2000, true, "first", true},
                                                                        {2500, true, marker, true},
                                                                        {3000, true, "marked before", true}}));
    // The command prints a marked entry with a "(never delivered)" suffix and prints the others
    // plainly.
    const std::string shown = captured([] { cmd_history("bob"); });
    EXPECT_NE(shown.find("] you> first  (never delivered)\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("] you> before the pin\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("] peer> reply\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace velmora
