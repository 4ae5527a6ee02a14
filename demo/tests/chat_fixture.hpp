// Surroundings of the live-chat tests: a connected pair of loopback sockets,
// and standard output captured while tasks on other threads print into it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "chat/handshake_driver.hpp"
#include "identity.hpp"

namespace velmora::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Generous bound for anything a test waits for; never a timing assertion.
inline constexpr auto kWait = std::chrono::seconds(30);

// Standard output redirected to a file that a test can read while tasks on
// other threads are still printing.
class OutputCapture {
public:
    OutputCapture() {
        std::fflush(stdout);
        path_ = std::filesystem::temp_directory_path() /
                ("velmora-chat-out." + std::to_string(::getpid()) + "." + std::to_string(counter_++));
        int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
        saved_ = ::dup(1);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~OutputCapture() { restore(); }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        final_text_ = text();
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
        ::unlink(path_.c_str());
        // Failure messages printed meanwhile went into the file: show them.
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- captured output ---\n%s", final_text_.c_str());
    }
    std::string text() const {
        if (saved_ < 0) return final_text_;
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    size_t count(std::string_view needle) const {
        const std::string t = text();
        size_t n = 0;
        for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
        return n;
    }
    // Waits (bounded) until `needle` occurs at least `times` times.
    bool wait_for(std::string_view needle, size_t times = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(needle) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
    int saved_ = -1;
    std::string final_text_;
};

// A connected pair: `accepted` is the listener's end, `connected` the
// connecting side's.
struct Loopback {
    asio::io_context ioc;
    tcp::socket accepted{ioc}, connected{ioc};
    Loopback() {
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        connected.connect(acceptor.local_endpoint());
        accepted = acceptor.accept();
    }
    // Runs the io_context until every spawned task is done.
    void run() {
        ioc.restart();
        ioc.run();
    }
    // Both handshake halves over the pair, their banners kept off the test's
    // output: the listener's (initiator) session first, then the connecting
    // side's (responder).
    std::pair<EstablishedSession, EstablishedSession> handshake(const Identity& listener, const Identity& connector) {
        auto i = asio::co_spawn(ioc, run_initiator_handshake(accepted, listener, ""), asio::use_future);
        auto r = asio::co_spawn(ioc, run_responder_handshake(connected, connector, ""), asio::use_future);
        {
            OutputCapture quiet;
            run();
        }
        return {i.get(), r.get()};
    }
};

}  // namespace velmora::test
