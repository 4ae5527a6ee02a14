#include "base/profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/error.hpp"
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

Key32 device_key() {
    // A function-local static is initialised exactly once; concurrent first
    // callers wait for the one that computes it.
    static const Secret<kDeviceKeySize> key = load_or_create_master_key(profile_file("devkey"));
    return key.span();
}

Identity load_or_create_identity() {
    const std::string path = profile_file("identity");
    std::optional<Bytes> blob;
    try {
        blob = read_file(path);
    } catch (const Error&) {
        rethrow_with_context("cannot read identity file " + path);
    }
    if (blob) {
        if (auto id = open_identity(device_key(), *blob)) return std::move(*id);
    }
    Identity id = generate_identity();
    Bytes sealed = seal_identity(id, device_key());
    write_file_atomic(path, sealed);
    return id;
}

std::string fingerprint_groups(std::span<const uint8_t, 32> key) {
    std::string hex = to_hex(key.first(8));
    return hex.substr(0, 4) + " " + hex.substr(4, 4) + " " + hex.substr(8, 4) + " " + hex.substr(12, 4);
}

std::optional<Bytes> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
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

bool write_all_fd(int fd, ByteView data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Writes data whole into a new temporary file beside path and hands its name
// to place(), which moves it into position. On any failure the temporary
// file is removed and errno tells the first failure.
template <class Place>
bool write_through_temp(const std::string& path, ByteView data, bool sync, Place place) {
    // A name of our own beside the target: unique per process and call, and
    // never equal to the target even when the target itself ends in ".tmp".
    static std::atomic<unsigned> counter{0};
    std::string tmp = path + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = write_all_fd(fd, data);
    if (ok && sync) ok = ::fsync(fd) == 0;
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && !place(tmp)) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = err;
    }
    return ok;
}

}  // namespace

bool write_file_atomic(const std::string& path, ByteView data, bool sync) {
    return write_through_temp(path, data, sync,
                              [&](const std::string& tmp) { return ::rename(tmp.c_str(), path.c_str()) == 0; });
}

bool write_file_new(const std::string& path, ByteView data) {
    // link() never replaces its target, unlike rename().
    return write_through_temp(path, data, false, [&](const std::string& tmp) {
        if (::link(tmp.c_str(), path.c_str()) != 0) return false;
        ::unlink(tmp.c_str());
        return true;
    });
}

}  // namespace velmora
