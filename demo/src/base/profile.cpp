#include "base/profile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "base/test_seam.hpp"
#include "crypto.hpp"
#include "keystore.hpp"
#include "utf8.hpp"

namespace velmora {

std::string profile_name() {
    const char* v = std::getenv("VELMORA_PROFILE");
    if (v == nullptr || !is_valid_utf8(std::string_view(v))) return "default";
    return v;
}

std::string profile_file(std::string_view name) {
    std::string out = "velmora-";
    out += profile_name();
    out += '-';
    out += name;
    out += ".bin";
    return out;
}

namespace {

constexpr std::string_view kDeviceKeyWhat = "device key file";

// The key in an existing file; absent when there is no file. A file that
// cannot be read, or holds anything but one key, throws and is left alone.
std::optional<Secret<kDeviceKeySize>> read_device_key_file(const std::string& path) {
    std::optional<Bytes> content;
    try {
        content = read_file(path);
    } catch (const Error& e) {
        throw Error("cannot read " + std::string(kDeviceKeyWhat) + " " + path + ": " + e.what(), ErrorKind::Os,
                    e.os_code());
    }
    if (!content) return std::nullopt;
    auto key = device_key_from_bytes(*content);
    wipe(*content);
    if (!key)
        throw damaged_store_error(kDeviceKeyWhat, path,
                                  "damaged (a device key is exactly 32 bytes); move it aside to start afresh");
    return key;
}

// A name of our own beside `path` ("<file>.<pid>-<n>.tmp"): unique per
// process and call, never equal to the target even when the target itself
// ends in ".tmp", and found by remove_stale_temporary_files once its
// process is gone.
std::string temporary_name(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    return path + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
}

// Stores a new key without ever replacing a file: written and synced under a
// temporary name of this process's own, then linked to the path, so the key
// is never readable by others, a crash never leaves a torn key file, and a
// key file that appeared meanwhile is kept. The temporary name is never
// shared: another process creating the key at the same time must not remove
// or fill the file this one links (it would link a key it never returns).
// False with errno set (EEXIST when the path exists by now).
bool create_device_key_file(const std::string& path, ByteView key) {
    // Swept like write_file_atomic's own when its creator was killed.
    const std::string tmp = temporary_name(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = write_all_fd(fd, key) && ::fsync(fd) == 0;
    while (ok && ::fchmod(fd, 0600) != 0 && errno == EINTR) {
    }
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    ::unlink(tmp.c_str());
    // The link must outlive a power loss: stores sealed under the key are.
    if (ok && !sync_parent_directory(path)) {
        ok = false;
        err = errno;
    }
    errno = err;
    return ok;
}

}  // namespace

Secret<kDeviceKeySize> load_or_create_device_key(const std::string& path) {
    if (auto key = read_device_key_file(path)) return *key;
    Secret<kDeviceKeySize> key;
    random_bytes(key.span());
    if (create_device_key_file(path, key.span())) return key;
    const int err = errno;
    if (err == EEXIST) {
        // Another process of the profile created it first: use theirs.
        if (auto theirs = read_device_key_file(path)) return *theirs;
    }
    throw Error("cannot write " + std::string(kDeviceKeyWhat) + " " + path + ": " + os_error(err).what(),
                ErrorKind::Os, err);
}

Key32 device_key() {
    // A function-local static is initialised exactly once; concurrent first
    // callers wait for the one that computes it. A throw leaves it
    // uninitialised, so a later call tries again.
    static const Secret<kDeviceKeySize> key = load_or_create_device_key(profile_file("devkey"));
    return key.span();
}

Identity load_or_create_identity() {
    const std::string path = profile_file("identity");
    constexpr std::string_view what = "identity file";
    auto open = [](ByteView blob) { return open_identity(device_key(), blob); };
    if (auto id = open_store_file(what, path, open)) return std::move(*id);
    Identity id = generate_identity();
    const Bytes sealed = seal_identity(id, device_key());
    if (write_file_atomic(path, sealed, true, false)) return id;
    const int err = errno;
    if (err == EEXIST) {
        // Another process of the profile made one meanwhile: theirs stands.
        if (auto theirs = open_store_file(what, path, open)) return std::move(*theirs);
    }
    throw Error("cannot write " + std::string(what) + " " + path + ": " + os_error(err).what(), ErrorKind::Os, err);
}

std::string fingerprint_groups(std::span<const uint8_t, 32> key) {
    std::string hex = to_hex(key.first(8));
    return hex.substr(0, 4) + " " + hex.substr(4, 4) + " " + hex.substr(8, 4) + " " + hex.substr(12, 4);
}

std::optional<Bytes> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A name too long for the file system names no file that could exist.
        if (errno == ENOENT || errno == ENAMETOOLONG) return std::nullopt;
        throw os_error(errno);
    }
    Bytes out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            wipe(buf, sizeof buf);
            throw os_error(err);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    wipe(buf, sizeof buf);
    return out;
}

namespace {

// Calls `write(p, n, done)` until all of data is written, continuing after
// partial writes and interruptions; a call that makes no progress fails with
// EIO.
template <class Write>
bool write_whole(ByteView data, Write write) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(data.data() + done, data.size() - done, done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool write_all_fd(int fd, ByteView data) {
    return write_whole(data, [fd](const uint8_t* p, size_t n, size_t) { return ::write(fd, p, n); });
}

bool pwrite_all_fd(int fd, uint64_t offset, ByteView data) {
    return write_whole(data, [fd, offset](const uint8_t* p, size_t n, size_t done) {
        return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
    });
}

bool sync_parent_directory(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int err = 0;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
    }
    ::close(fd);
    errno = err;
    return err == 0;
}

bool remove_file_synced(const std::string& path) {
    const StoreWriteFault fault = test_store_write_fault();
    bool gone = false;
    if (fault == StoreWriteFault::Fail) {
        errno = EIO;
    } else if (::unlink(path.c_str()) != 0) {
        gone = errno == ENOENT;
    } else if (fault == StoreWriteFault::DirSync) {
        errno = EIO;
    } else {
        gone = sync_parent_directory(path);
    }
    const int err = errno;
    test_kill_point("store-written");
    errno = err;
    return gone;
}

void remove_stale_temporary_files() {
    const std::string prefix = "velmora-" + profile_name() + "-";
    constexpr std::string_view suffix = ".tmp";
    DIR* dir = ::opendir(".");
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
        // "<file>.<pid>-<n>.tmp": the writer's process id stands after the
        // last dot before the suffix.
        const std::string_view stem = name.substr(0, name.size() - suffix.size());
        const size_t dot = stem.rfind('.');
        if (dot == std::string_view::npos) continue;
        const std::string_view tag = stem.substr(dot + 1);
        const size_t dash = tag.find('-');
        if (dash == 0 || dash == std::string_view::npos || dash + 1 == tag.size()) continue;
        const std::string_view pid_text = tag.substr(0, dash), count = tag.substr(dash + 1);
        if (pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string_view::npos ||
            count.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
        if (pid <= 0 || pid == ::getpid()) continue;
        // Only a writer that no longer runs: a live one is about to rename it.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        stale.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : stale) (void)::unlink(name.c_str());
}

FileWrite replace_file(const std::string& path, ByteView data, bool sync, bool replace) {
    const StoreWriteFault fault = test_store_write_fault();
    const auto over = [](FileWrite outcome) {
        const int err = errno;
        test_kill_point("store-written");
        errno = err;
        return outcome;
    };
    if (fault == StoreWriteFault::Fail) {
        errno = EIO;
        return over(FileWrite::NotReplaced);
    }
    std::string tmp = temporary_name(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return over(FileWrite::NotReplaced);
    int err = 0;
    if (!write_all_fd(fd, data) || (sync && ::fsync(fd) != 0)) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0) {
        // Linking never replaces an existing name; renaming does.
        const int placed = replace ? ::rename(tmp.c_str(), path.c_str()) : ::link(tmp.c_str(), path.c_str());
        if (placed != 0) err = errno;
    }
    if (err != 0 || !replace) ::unlink(tmp.c_str());
    if (err != 0) {
        errno = err;
        return over(FileWrite::NotReplaced);
    }
    if (sync && fault == StoreWriteFault::DirSync) {
        errno = EIO;
        return over(FileWrite::Unsynced);
    }
    if (sync && !sync_parent_directory(path)) return over(FileWrite::Unsynced);
    errno = 0;
    return over(FileWrite::Written);
}

bool write_file_atomic(const std::string& path, ByteView data, bool sync, bool replace) {
    return replace_file(path, data, sync, replace) == FileWrite::Written;
}

bool write_file_new(const std::string& path, ByteView data) { return write_file_atomic(path, data, true, false); }

Error damaged_store_error(std::string_view what, const std::string& path, std::string_view advice) {
    return Error(std::string(what) + " " + path + " cannot be opened: " + std::string(advice), ErrorKind::InvalidData);
}

Error cannot_delete_error(std::string_view what, const std::string& path, int err) {
    return Error("cannot delete " + std::string(what) + " " + path + ": " + os_error(err).what(), ErrorKind::Os, err);
}

std::optional<Bytes> read_store_file(std::string_view what, const std::string& path) {
    try {
        return read_file(path);
    } catch (const Error&) {
        rethrow_with_context("cannot read " + std::string(what) + " " + path);
    }
}

void write_store_file(std::string_view what, const std::string& path, ByteView data, std::string_view failure) {
    const FileWrite outcome = replace_file(path, data);
    if (outcome == FileWrite::Written) return;
    const int err = errno;
    const bool unsynced = outcome == FileWrite::Unsynced;
    const ErrorKind kind = unsynced ? ErrorKind::Unsynced : ErrorKind::Os;
    if (!failure.empty()) throw Error(std::string(failure), kind, err);
    if (unsynced)
        throw Error(std::string(what) + " " + path + " was written, but cannot be synced: " + os_error(err).what(),
                    kind, err);
    throw Error("cannot write " + std::string(what) + " " + path + ": " + os_error(err).what(), ErrorKind::Os, err);
}

}  // namespace velmora
