// Admission of a server's connections: the cap sized from the descriptor
// limit, the slots that choose which waiting connection makes room when the
// server is full, and the registry that closes it on its own strand.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <string>
#include <vector>

#include "base/connection_slots.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;

TEST(ConnectionCap, SizedFromTheDescriptorLimit) {
    const struct {
        uint64_t limit, in_use;
        size_t cap;
    } cases[] = {
        {1024, 8, 1024 - 8 - kReservedDescriptors},
        {64, 10, 64 - 10 - kReservedDescriptors},
        {10 + kReservedDescriptors + 1, 10, 1},
        {16, 10, 1},  // nothing left after the reserve: one at a time
        {0, 0, 1},
        {uint64_t{1} << 20, 8, kConnectionCeiling},
        {UINT64_MAX, 8, kConnectionCeiling},
    };
    for (const auto& c : cases) EXPECT_EQ(connection_cap(c.limit, c.in_use), c.cap) << c.limit << " " << c.in_use;
}

TEST(ConnectionCap, SoftDescriptorLimitIsRaisedToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to raise to";
    rlimit lowered = saved;
    lowered.rlim_cur = 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const uint64_t raised = raise_descriptor_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(raised, saved.rlim_max);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

TEST(ConnectionCap, OpenDescriptorsAreCounted) {
    const uint64_t before = open_descriptor_count();
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(open_descriptor_count(), before + 1);
    ::close(fd);
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST(ConnectionSlots, FullServerClosesTheLongestWaitNeverABusyOne) {
    using Clock = ConnectionSlots::Clock;
    const Clock::time_point t0{};
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    ConnectionSlots slots(3);

    const auto a = slots.admit(at(0)), b = slots.admit(at(1)), c = slots.admit(at(2));
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(a->evicted || b->evicted || c->evicted);
    EXPECT_EQ(slots.open(), 3u);

    // a is busy with a request: b waited longest, so b makes room.
    ASSERT_TRUE(slots.begin_request(a->id));
    const auto d = slots.admit(at(3));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->evicted, b->id);
    EXPECT_EQ(slots.open(), 3u);
    // b's request, arriving after it was chosen, is dropped untouched.
    EXPECT_FALSE(slots.begin_request(b->id));
    EXPECT_FALSE(slots.begin_wait(b->id, at(3)));
    slots.release(b->id);  // its task ends: nothing more to release
    EXPECT_EQ(slots.open(), 3u);

    // a answered at 10 ms and waits again, now the newest: c goes next, then d.
    ASSERT_TRUE(slots.begin_wait(a->id, at(10)));
    const auto e = slots.admit(at(11));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->evicted, c->id);
    const auto f = slots.admit(at(12));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->evicted, d->id);
    const auto g = slots.admit(at(13));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->evicted, a->id);

    // Every open connection busy: a new one is refused and nobody is closed.
    for (const auto& x : {e, f, g}) ASSERT_TRUE(slots.begin_request(x->id));
    EXPECT_FALSE(slots.admit(at(14)));
    EXPECT_EQ(slots.open(), 3u);

    // A connection that ends frees its slot without closing another.
    slots.release(e->id);
    const auto h = slots.admit(at(15));
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->evicted);
}

TEST(ConnectionSlots, EqualWaitsCloseTheEarlierConnection) {
    ConnectionSlots slots(2);
    const ConnectionSlots::Clock::time_point same{};
    const auto a = slots.admit(same), b = slots.admit(same);
    ASSERT_TRUE(a && b);
    const auto c = slots.admit(same);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->evicted, a->id);
}


// Which connection makes room, by what each is doing: idle ones and heads
// still arriving go first (the longest wait first), then bodies, the one
// whose last bytes came longest ago first, so a body arriving at a moving
// rate goes last; a busy one never does.
TEST(ConnectionSlots, EvictionOrderByWhatEachConnectionDoes) {
    using Clock = ConnectionSlots::Clock;
    const Clock::time_point t0{};
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    enum What { Idle, HeadArriving, BodyMoving, BodyStalled, Busy };
    struct Conn {
        const char* name;
        What what;
    };
    // Opened in this order; the body that stalled came first, and got its
    // last bytes long before the moving one.
    const std::vector<Conn> conns = {
        {"body stalled", BodyStalled}, {"body moving", BodyMoving}, {"busy", Busy},
        {"idle", Idle},                {"head arriving", HeadArriving},
    };
    ConnectionSlots slots(conns.size());
    std::map<ConnectionSlots::Id, const char*> names;
    for (size_t i = 0; i < conns.size(); ++i) {
        const auto a = slots.admit(at(static_cast<int>(i)));
        ASSERT_TRUE(a);
        names[a->id] = conns[i].name;
        switch (conns[i].what) {
            case BodyStalled: ASSERT_TRUE(slots.body_progress(a->id, at(10))); break;
            case BodyMoving:
                ASSERT_TRUE(slots.body_progress(a->id, at(10)));
                ASSERT_TRUE(slots.body_progress(a->id, at(500)));  // its bytes keep coming
                break;
            case Busy: ASSERT_TRUE(slots.begin_request(a->id)); break;
            case Idle: ASSERT_TRUE(slots.begin_wait(a->id, at(20))); break;  // answered at 20 ms
            case HeadArriving: break;  // waiting since it was accepted at 4 ms
        }
    }
    std::vector<std::string> evicted;
    for (int n = 0; n < 4; ++n) {
        const auto a = slots.admit(at(1000 + n));
        ASSERT_TRUE(a);
        if (a->evicted) evicted.push_back(names.at(*a->evicted));
        ASSERT_TRUE(slots.begin_request(a->id));  // the newcomers are busy at once
    }
    EXPECT_EQ(evicted, (std::vector<std::string>{"head arriving", "idle", "body stalled", "body moving"}));
    // Only busy connections left: the next one is refused.
    EXPECT_FALSE(slots.admit(at(2000)));
}

// At the cap the registry closes the connection that waited longest, on
// that connection's own strand, and never one that is busy.
TEST(ConnectionRegistry, ClosesTheEvictedConnectionOnItsStrand) {
    asio::io_context ioc;
    auto registry = std::make_shared<ConnectionRegistry>(2);
    struct Connection {
        asio::strand<asio::io_context::executor_type> strand;
        bool closed = false;
        bool closed_on_strand = false;
    };
    std::vector<std::unique_ptr<Connection>> connections;
    auto admit = [&]() -> std::optional<ConnectionRegistry::Id> {
        connections.push_back(std::make_unique<Connection>(Connection{asio::make_strand(ioc)}));
        Connection* c = connections.back().get();
        auto close = [c] {
            c->closed = true;
            c->closed_on_strand = c->strand.running_in_this_thread();
        };
        ConnectionRegistry::Handle handle{c->strand, close};
        auto id = asio::co_spawn(ioc, registry->admit(std::move(handle)), asio::use_future);
        ioc.restart();
        ioc.run();
        return id.get();
    };
    const auto a = admit(), b = admit();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(registry->open(), 2u);
    ASSERT_TRUE(registry->begin_request(*a));  // a is busy: b makes room
    const auto c = admit();
    ASSERT_TRUE(c);
    EXPECT_FALSE(connections[0]->closed);
    EXPECT_TRUE(connections[1]->closed);
    EXPECT_TRUE(connections[1]->closed_on_strand);
    EXPECT_FALSE(registry->begin_request(*b));
    {
        ConnectionRegistration gone(registry, *b);  // b's task ends: no slot of anyone else's freed
    }
    EXPECT_EQ(registry->open(), 2u);
    ASSERT_TRUE(registry->begin_request(*c));
    EXPECT_FALSE(admit());  // everyone busy: refused, nobody closed
    EXPECT_FALSE(connections[0]->closed || connections[2]->closed);
    {
        ConnectionRegistration done(registry, *c);
    }
    EXPECT_EQ(registry->open(), 1u);
    EXPECT_TRUE(admit());
}

// A socket handed over after an eviction closed the cell is closed at once.
TEST(SocketCell, ClosesTheSocketInUseAndAnyLaterOne) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket first(ioc), second(ioc);
    first.connect(acceptor.local_endpoint());
    second.connect(acceptor.local_endpoint());
    SocketCell cell;
    cell.close();  // nothing in use yet
    EXPECT_TRUE(cell.closed());
    cell.use(&first);
    EXPECT_FALSE(first.is_open());
    SocketCell live;
    live.use(&second);
    EXPECT_TRUE(second.is_open());
    live.use(nullptr);
    live.close();
    EXPECT_TRUE(second.is_open());  // no longer the cell's
    live.use(&second);
    EXPECT_FALSE(second.is_open());
}

}  // namespace
}  // namespace velmora
