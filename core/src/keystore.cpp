#include "keystore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "crypto.hpp"

namespace velmora {
namespace {

// Reads at most `cap` bytes plus one, so an oversized file is recognised
// without reading it whole. Returns false with errno set on failure.
bool read_small_file(int fd, Bytes& out, size_t cap) {
    out.assign(cap + 1, 0);
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return true;
}

bool write_all(int fd, ByteView data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Stores a new key without ever replacing a file: written and synced under a
// private temporary name, then linked to the path, so the key is never
// readable by others, a crash never leaves a torn key file, and a key file
// that appeared meanwhile is kept. False with errno set (EEXIST when the path
// exists by now).
bool create_key_file(const std::string& path, ByteView key) {
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = write_all(fd, key) && ::fsync(fd) == 0;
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
    errno = err;
    return ok;
}

// The key in an existing file; absent when there is no file.
std::optional<Secret<kDeviceKeySize>> read_key_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot open device key file " + path);
    }
    Bytes content;
    bool ok = read_small_file(fd, content, kDeviceKeySize);
    int err = errno;
    ::close(fd);
    if (!ok) {
        wipe(content);
        throw std::system_error(err, std::generic_category(), "cannot read device key file " + path);
    }
    if (content.size() != kDeviceKeySize) {
        wipe(content);
        throw DeviceKeyFileDamaged(path);
    }
    Secret<kDeviceKeySize> key(std::span<const uint8_t, kDeviceKeySize>(content.data(), kDeviceKeySize));
    wipe(content);
    return key;
}

}  // namespace

Secret<kDeviceKeySize> load_or_create_master_key(const std::string& path) {
    if (auto key = read_key_file(path)) return *key;
    Secret<kDeviceKeySize> key;
    random_bytes(key.span());
    if (create_key_file(path, key.span())) return key;
    const int err = errno;
    if (err == EEXIST) {
        // Another process of the profile created it first: use theirs.
        if (auto theirs = read_key_file(path)) return *theirs;
    }
    throw std::system_error(err, std::generic_category(), "cannot write device key file " + path);
}

}  // namespace velmora
