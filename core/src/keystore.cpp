#include "keystore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Writes the key through a private temporary file and renames it into
// place, so the key is never readable by others, not even for a moment, and
// a crash never leaves a torn key file.
void write_key_file(const std::string& path, ByteView key) {
    std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    bool ok = write_all(fd, key) && ::fsync(fd) == 0;
    while (::fchmod(fd, 0600) != 0 && errno == EINTR) {
    }
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

Secret<kDeviceKeySize> load_or_create_master_key(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        Bytes content;
        bool ok = read_small_file(fd, content, kDeviceKeySize);
        int err = errno;
        ::close(fd);
        if (!ok) {
            wipe(content);
            throw std::system_error(err, std::generic_category(), "cannot read device key file " + path);
        }
        if (content.size() == kDeviceKeySize) {
            Secret<kDeviceKeySize> key(std::span<const uint8_t, kDeviceKeySize>(content.data(), kDeviceKeySize));
            wipe(content);
            return key;
        }
        wipe(content);
    } else if (errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "cannot open device key file " + path);
    }
    Secret<kDeviceKeySize> key;
    random_bytes(key.span());
    write_key_file(path, key.span());
    return key;
}

}  // namespace velmora
