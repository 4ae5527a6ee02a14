// The application's error value: a message with an optional chain of causes,
// printed as one line "message: cause: cause" at a command's boundary.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace velmora {

// What kind of failure an I/O error is, where callers need to tell them apart.
enum class ErrorKind {
    Other,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    WriteZero,
    TimedOut,
    Os,
    // An offline send found no one-time prekey of the contact: the caller
    // may offer a send with reduced security.
    NoPrekey,
    // A store file was replaced, but its directory could not be synced: every
    // reader sees the new file, and only a power loss could bring the old one
    // back. Not "not written": what the new file commits stands.
    Unsynced,
    // Another process held a lock of the profile past the wait's limit:
    // nothing was done, and the same request may succeed later.
    ProfileBusy,
};

class Error : public std::runtime_error {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other, int os_code = 0)
        : std::runtime_error(std::move(message)), kind_(kind), os_code_(os_code) {}
    ErrorKind kind() const noexcept { return kind_; }
    int os_code() const noexcept { return os_code_; }

private:
    ErrorKind kind_;
    int os_code_;
};

// An error reported by the operating system: "<description> (os error N)".
Error os_error(int errnum);
// An Asio/system error code as this program reports it: end of stream is
// "unexpected end of file", system errors are os errors, others keep their text.
Error io_error(const boost::system::error_code& ec);

// The kind of an Error; Other for any other exception.
ErrorKind error_kind(const std::exception& e);

// Throws `message` with the exception being handled as its cause. Call only
// inside a catch block.
[[noreturn]] void rethrow_with_context(std::string message);

// The whole chain of an exception: its message, then ": " and each cause.
std::string error_chain_text(const std::exception& e);
std::string error_chain_text(std::exception_ptr e);

}  // namespace velmora
