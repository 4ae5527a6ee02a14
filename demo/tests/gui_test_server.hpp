// The browser interface's server for tests that talk to it over real
// sockets: on 127.0.0.1 at a port of the system's choosing, served by threads
// of a context of its own, and started again with other limits at will.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "gui/server.hpp"

namespace velmora::test {

class GuiTestServer {
public:
    GuiTestServer() = default;
    GuiTestServer(const GuiTestServer&) = delete;
    GuiTestServer& operator=(const GuiTestServer&) = delete;
    ~GuiTestServer() { stop(); }

    // Stops any server first; the new one listens before this returns.
    void start(GuiServerLimits limits = {}, int threads = 2) {
        stop();
        ioc_ = std::make_unique<boost::asio::io_context>(threads);
        boost::asio::ip::tcp::acceptor acceptor(
            *ioc_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        port_ = acceptor.local_endpoint().port();
        boost::asio::co_spawn(*ioc_, serve_gui_http(std::move(acceptor), limits), boost::asio::detached);
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_->run(); });
    }

    // Once it returns no thread of the server runs: the environment may
    // change, and nothing of the server outlives what it refers to.
    void stop() {
        if (!ioc_) return;
        ioc_->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        ioc_.reset();
    }

    uint16_t port() const { return port_; }

private:
    std::unique_ptr<boost::asio::io_context> ioc_;
    std::vector<std::thread> threads_;
    uint16_t port_ = 0;
};

}  // namespace velmora::test
