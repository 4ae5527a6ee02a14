// The local media store and the disappearing-message timers, each test in a
// fresh working directory: file names that never leave the directory, ids
// that meet (by chance or on purpose) without one media replacing another,
// what a reader accepts, timer texts, and the purge's cutoff.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/profile.hpp"
#include "crypto.hpp"
#include "message_log.hpp"
#include "stores/media_store.hpp"
#include "stores/stores.hpp"
#include "test_env.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class MediaStoreTest : public test::InTempDir {
protected:
    test::EnvGuard profile_{"VELMORA_PROFILE", "p"};

    static Bytes file_bytes(const std::string& path) { return read_file(path).value_or(Bytes{}); }
    static Bytes media(uint8_t fill, size_t n) { return Bytes(n, fill); }
    static void write_log(std::string_view contact, const std::vector<HistoryEntry>& entries) {
        ASSERT_TRUE(write_file_atomic(history_path(contact), seal_message_log(entries, device_key())));
    }
    static std::vector<HistoryEntry> stored_log(std::string_view contact) {
        auto blob = read_file(history_path(contact));
        if (!blob) return {};
        return open_message_log(device_key(), *blob).value_or(std::vector<HistoryEntry>{});
    }
    static void write_text(const std::string& path, std::string_view text) {
        ASSERT_TRUE(write_file_atomic(path, as_bytes(text)));
    }
    static Bytes label_for(std::string_view id) {
        Bytes label(kMediaAtRestLabel.begin(), kMediaAtRestLabel.end());
        label.push_back(0);
        label.insert(label.end(), id.begin(), id.end());
        return label;
    }
};

TEST_F(MediaStoreTest, FileNamesKeepLettersDigitsAndHyphensOnly) {
    const struct {
        std::string id, file;
    } cases[] = {
        {"1700000000-0", "velmora-p-media-1700000000-0.bin"},
        {"a b", "velmora-p-media-a_b.bin"},
        {"../../etc/passwd", "velmora-p-media-______etc_passwd.bin"},
        {"x/y", "velmora-p-media-x_y.bin"},
        {"Jos\xc3\xa9", "velmora-p-media-Jos_.bin"},    // one character, two bytes
        {"\xf0\x9f\x93\xb7", "velmora-p-media-_.bin"},  // one character, four bytes
        {"a\xff" "b", "velmora-p-media-a_b.bin"},       // an ill-formed byte is one character too
        {"", "velmora-p-media-.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(media_path(c.id), c.file) << c.id;
    // The timer file keeps no hyphen.
    EXPECT_EQ(disappear_path("a-b c"), "velmora-p-disappear-a_b_c.bin");
}

TEST_F(MediaStoreTest, StoredMediaOpensUnderItsIdOnly) {
    const Bytes data = media(0x42, 100);
    const auto id = store_media("1700-0", "image/png", data);
    ASSERT_EQ(id, "1700-0");
    const auto back = load_media("1700-0");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->mime, "image/png");
    EXPECT_EQ(back->data, data);
    // The same sealed file under the name of another id does not open as
    // that id's media.
    fs::copy_file(media_path("1700-0"), media_path("1700 0"));
    EXPECT_FALSE(load_media("1700 0"));
    EXPECT_FALSE(load_media("never-stored"));
}

// Ids come from senders: a second media under an id whose file exists (the
// same id, or one that sanitises to the same name, or a damaged file) goes
// under a fresh local id, and the existing file is never touched.
TEST_F(MediaStoreTest, AnExistingFileIsNeverReplaced) {
    ASSERT_EQ(store_media("a b", "image/png", media(1, 10)), "a b");
    const Bytes first_file = file_bytes(media_path("a b"));

    const auto second = store_media("a_b", "image/gif", media(2, 20));
    ASSERT_EQ(second, "a_b~2");
    const auto third = store_media("a b", "video/mp4", media(3, 30));
    ASSERT_EQ(third, "a b~3");

    EXPECT_EQ(file_bytes(media_path("a b")), first_file);
    EXPECT_EQ(load_media("a b")->data, media(1, 10));
    EXPECT_EQ(load_media(*second)->data, media(2, 20));
    EXPECT_EQ(load_media(*third)->mime, "video/mp4");

    // A damaged file under the id stays as it is.
    write_text(media_path("junk"), "not a sealed store");
    EXPECT_EQ(store_media("junk", "image/png", media(4, 1)), "junk~2");
    EXPECT_EQ(file_bytes(media_path("junk")), test::B(as_bytes("not a sealed store")));
}

TEST_F(MediaStoreTest, AnIdThatWouldEndAMarkerEarlyIsStoredWithoutTheMark) {
    // "victim\x02" would otherwise record the marker "\x02victim\x02\x02...",
    // whose purge would delete the media of id "victim".
    ASSERT_EQ(store_media("victim", "image/png", media(1, 5)), "victim");
    const auto local = store_media("victim\x02", "image/png", media(2, 5));
    ASSERT_EQ(local, "victim_");
    EXPECT_EQ(media_marker_id(media_marker(*local, "image/png")), "victim_");
}

TEST_F(MediaStoreTest, MimeTypeOfUpTo255BytesIsStored) {
    EXPECT_TRUE(store_media("m255", std::string(255, 'x'), media(1, 3)));
    EXPECT_EQ(load_media("m255")->mime, std::string(255, 'x'));
    EXPECT_FALSE(store_media("m256", std::string(256, 'x'), media(1, 3)));
    EXPECT_FALSE(fs::exists(media_path("m256")));
}

TEST_F(MediaStoreTest, ReaderRefusesMalformedContent) {
    const struct {
        const char* name;
        Bytes plaintext;
        bool accepted;
    } cases[] = {
        {"empty", {}, false},
        {"type length equal to the plaintext length", {4, 'a', 'b', 'c'}, false},
        {"type ends the plaintext", {3, 'a', 'b', 'c'}, true},
        {"type not UTF-8", {1, 0xff, 9}, false},
        {"empty type and no data", {0}, true},
        {"one-byte type, one byte of data", {1, 'a', 'z'}, true},
    };
    for (const auto& c : cases) {
        const std::string id = std::string("id-") + std::to_string(&c - cases);
        ASSERT_TRUE(write_file_atomic(media_path(id), seal_at_rest(device_key(), label_for(id), c.plaintext)));
        EXPECT_EQ(load_media(id).has_value(), c.accepted) << c.name;
    }
}

TEST_F(MediaStoreTest, AllowedTypesAreExactlySix) {
    for (const char* t : {"image/png", "image/gif", "image/jpeg", "image/webp", "video/mp4", "video/webm"})
        EXPECT_TRUE(is_allowed_media_type(t)) << t;
    for (const char* t : {"image/PNG", "image/png ", "image/svg+xml", "text/html", ""})
        EXPECT_FALSE(is_allowed_media_type(t)) << t;
}

TEST_F(MediaStoreTest, MarkerIdNeedsBothMarks) {
    EXPECT_EQ(media_marker_id("\x02" "abc\x02image/png"), "abc");
    EXPECT_EQ(media_marker_id("\x02\x02"), "");
    EXPECT_FALSE(media_marker_id("\x02" "abc"));
    EXPECT_FALSE(media_marker_id("abc\x02" "d\x02"));
}

TEST_F(MediaStoreTest, TimerTexts) {
    const struct {
        std::string text;
        uint64_t seconds;
    } cases[] = {
        {"  3600\n", 3600},
        {"+60", 60},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"\xe2\x80\x83" "42\xe3\x80\x80", 42},  // Unicode white space trims too
        {"-5", 0},
        {"abc", 0},
        {"1e3", 0},
        {"18446744073709551616", 0},
        {"", 0},
        {"+", 0},
        {"++1", 0},
        {"\xff" "1", 0},
    };
    for (const auto& c : cases) {
        write_text(disappear_path("bob"), c.text);
        EXPECT_EQ(disappear_timer("bob"), c.seconds) << c.text;
    }
    fs::remove(disappear_path("bob"));
    EXPECT_EQ(disappear_timer("bob"), 0u);
}

TEST_F(MediaStoreTest, SettingTheTimerWritesDecimalTextAndZeroRemovesIt) {
    set_disappear_timer("bob", 0);  // nothing there: nothing happens
    EXPECT_FALSE(fs::exists(disappear_path("bob")));
    set_disappear_timer("bob", 3600);
    EXPECT_EQ(file_bytes(disappear_path("bob")), Bytes({'3', '6', '0', '0'}));
    EXPECT_EQ(disappear_timer("bob"), 3600u);
    set_disappear_timer("bob", 0);
    EXPECT_FALSE(fs::exists(disappear_path("bob")));

    // A timer that cannot be written or removed is an error naming its file,
    // never a timer reported set.
    fs::create_directory(disappear_path("eve"));
    for (const uint64_t seconds : {uint64_t{3600}, uint64_t{0}}) {
        try {
            set_disappear_timer("eve", seconds);
            ADD_FAILURE() << "no error for " << seconds;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("disappearing-message timer " + disappear_path("eve") + ": "),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_TRUE(fs::is_directory(disappear_path("eve")));
}

constexpr uint64_t kNow = 1'700'000'000;  // seconds
constexpr uint64_t kCutoff = (kNow - 3600) * 1000;

// With a timer of one hour: an entry exactly at the cutoff stays, one a
// millisecond older goes, and so does the media file its marker names.
TEST_F(MediaStoreTest, PurgeKeepsTheEntryAtTheCutoff) {
    ASSERT_EQ(store_media("old", "image/png", media(1, 4)), "old");
    ASSERT_EQ(store_media("abc", "image/png", media(2, 4)), "abc");
    ASSERT_EQ(store_media("new", "image/png", media(3, 4)), "new");
    write_log("bob", {{"\x02" "old\x02image/png", kCutoff - 1, true},
                      {"\x02" "abc", kCutoff - 5, false},  // no second mark: removes no file
                      {"before", kCutoff - 1, false},
                      {"at the cutoff", kCutoff, true},
                      {"\x02" "new\x02image/png", kCutoff + 1, false}});
    set_disappear_timer("bob", 3600);
    purge_expired("bob", kNow);

    const std::vector<HistoryEntry> expected = {{"at the cutoff", kCutoff, true},
                                                {"\x02" "new\x02image/png", kCutoff + 1, false}};
    EXPECT_EQ(stored_log("bob"), expected);
    EXPECT_FALSE(fs::exists(media_path("old")));
    EXPECT_TRUE(fs::exists(media_path("abc")));
    EXPECT_TRUE(fs::exists(media_path("new")));
}

TEST_F(MediaStoreTest, PurgeOfNothingOrEverything) {
    set_disappear_timer("bob", 3600);
    write_log("bob", {{"fresh", kCutoff, false}});
    const Bytes before = file_bytes(history_path("bob"));
    purge_expired("bob", kNow);
    EXPECT_EQ(file_bytes(history_path("bob")), before) << "nothing expired: file untouched";

    write_log("bob", {{"a", 0, false}, {"b", kCutoff - 1, true}});
    purge_expired("bob", kNow);
    EXPECT_FALSE(fs::exists(history_path("bob"))) << "everything expired: file removed";

    // A timer longer than the clock: cutoff 0, nothing goes.
    set_disappear_timer("bob", kNow + 1);
    write_log("bob", {{"a", 0, false}});
    purge_expired("bob", kNow);
    EXPECT_EQ(stored_log("bob").size(), 1u);

    // No timer: nothing goes. A history that does not open: left alone.
    set_disappear_timer("bob", 0);
    purge_expired("bob", kNow);
    EXPECT_EQ(stored_log("bob").size(), 1u);
    set_disappear_timer("bob", 1);
    write_text(history_path("bob"), "damaged");
    purge_expired("bob", kNow);
    EXPECT_EQ(file_bytes(history_path("bob")), test::B(as_bytes("damaged")));
}

}  // namespace
}  // namespace velmora
