/*
 * Builds Error values from errno values and Asio codes, and flattens nested exception chains into
 * one line. io_error maps end of stream to UnexpectedEof and timed_out to TimedOut. Other system
 * or generic codes go through os_error; codes of any other category keep their message with kind
 * Other. rethrow_with_context nests the exception being handled under a new message, and
 * append_chain walks that nesting recursively, joining each message with ": ".
 */
#include "base/error.hpp"

#include <boost/asio/error.hpp>
#include <cstring>

namespace velmora {

Error os_error(int errnum) {
    return Error(std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")", ErrorKind::Os,
                 errnum);
}

Error io_error(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::eof) return Error("unexpected end of file", ErrorKind::UnexpectedEof);
    // Keeps os_error's text for ETIMEDOUT but reports the kind TimedOut instead of Os.
    if (ec == boost::asio::error::timed_out) return Error(os_error(ETIMEDOUT).what(), ErrorKind::TimedOut, ETIMEDOUT);
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return os_error(ec.value());
    return Error(ec.message());
}

ErrorKind error_kind(const std::exception& e) {
    const auto* error = dynamic_cast<const Error*>(&e);
    return error != nullptr ? error->kind() : ErrorKind::Other;
}

void rethrow_with_context(std::string message) { std::throw_with_nested(Error(std::move(message))); }

static void append_chain(std::string& out, const std::exception& e) {
    // The separator goes only between entries, never before the first.
    if (!out.empty()) out += ": ";
    out += e.what();
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        append_chain(out, inner);
    } catch (...) {
        // A nested cause that is not a std::exception ends the line with "unknown error".
        out += ": unknown error";
    }
}

std::string error_chain_text(const std::exception& e) {
    std::string out;
    append_chain(out, e);
    return out;
}

std::string error_chain_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return error_chain_text(ex);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace velmora
