// The relay's bound on the bytes of frames in progress: what each frame holds
// as its bytes arrive, and which frames give way at the bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/framing.hpp"
#include "relay/frame_budget.hpp"

namespace velmora {
namespace {

using Clock = FrameBytes::Clock;
using std::chrono::seconds;
const Clock::time_point kT0{};

TEST(FrameBytes, FramesHoldWhatTheyAskForUntilTheyEnd) {
    FrameBytes bytes(1 << 20);
    const auto a = bytes.begin(kT0, kMaxFrameBody);
    EXPECT_EQ(bytes.held(), 0u);  // a header alone holds nothing
    EXPECT_TRUE(bytes.reserve(a, 1000, 4096, kT0).granted);
    EXPECT_TRUE(bytes.reserve(a, 3000, 4096, kT0).granted);  // within what it holds
    EXPECT_EQ(bytes.held(), 4096u);
    EXPECT_EQ(bytes.arrived(), 3000u);
    const auto b = bytes.begin(kT0, kMaxFrameBody);
    EXPECT_TRUE(bytes.reserve(b, 65536, 65536, kT0).granted);
    EXPECT_EQ(bytes.held(), 4096u + 65536);
    EXPECT_EQ(bytes.arrived(), 3000u + 65536);
    EXPECT_TRUE(bytes.end(a));
    EXPECT_FALSE(bytes.end(a));
    EXPECT_EQ(bytes.held(), 65536u);
    EXPECT_EQ(bytes.arrived(), 65536u);
    EXPECT_TRUE(bytes.end(b));
    EXPECT_EQ(bytes.held(), 0u);
    EXPECT_EQ(bytes.frames(), 0u);
}

TEST(FrameBytes, ABoundBelowTwoWholeFramesIsRaised) {
    EXPECT_EQ(FrameBytes(0).bound(), 2u * kMaxFrameBody);
    EXPECT_EQ(FrameBytes(1000).bound(), 2u * kMaxFrameBody);
    EXPECT_EQ(FrameBytes(kRelayFrameBytesBound).bound(), kRelayFrameBytesBound);
}

// A frame of `length` bytes that started at `start` seconds with `arrived`
// bytes in, all held.
struct Held {
    int start;
    uint64_t arrived;
    uint64_t length = kMaxFrameBody;
};

TEST(FrameBytes, AtTheBoundTheSlowestFramesGiveWayFirst) {
    const uint64_t bound = 2 * kMaxFrameBody;  // 128 KiB: closing stops at 120 KiB
    struct Case {
        const char* what;
        std::vector<Held> frames;
        Held asking;
        bool granted;
        std::vector<size_t> closed;  // indexes into frames, slowest first
    } cases[] = {
        {"fits: nobody closed", {{0, 8192}, {2, 32768}}, {10, 65536}, true, {}},
        // Speeds at 10 s: 0.8, 3.0, 2.7, 10 KiB/s. Closing the first two
        // would fit the bound; the third goes for the room to spare.
        {"slowest first, then room to spare",
         {{0, 8192}, {2, 24576}, {4, 16384}, {6, 40960}},
         {10, 65536},
         true,
         {0, 2, 1}},
        {"a header alone holds nothing and stays", {{0, 0}, {1, 61440}, {9, 57344}}, {10, 65536}, true, {1}},
        // The small frame nears its end slowest (a tenth of it a second),
        // but all of it is in: it ends in a moment.
        {"a frame whose bytes are all in stays",
         {{0, 1024, 1024}, {2, 61440}, {4, 61440}},
         {10, 65536},
         true,
         {1, 2}},
        // Speed is the share of the frame that arrived: 80 bytes of 88 in a
        // second is faster than 32 KiB of 64 in two.
        {"small frames are not slow ones", {{9, 80, 88}, {8, 32768}, {9, 32768}}, {10, 65536}, true, {1}},
        // 0.8 KiB/s, slower than every other: it goes itself.
        {"the one asking is the slowest", {{9, 65536}, {8, 32768}}, {0, 8192}, false, {}},
        {"same rate: the older goes", {{2, 32768}, {6, 16384}, {6, 16384}, {9, 4096}}, {10, 65536}, true, {0}},
    };
    for (const auto& c : cases) {
        FrameBytes bytes(bound);
        std::vector<FrameBytes::Id> ids;
        for (const Held& h : c.frames) {
            ids.push_back(bytes.begin(kT0 + seconds(h.start), h.length));
            ASSERT_TRUE(bytes.reserve(ids.back(), h.arrived, h.arrived, kT0 + seconds(h.start)).granted) << c.what;
        }
        const uint64_t before = bytes.held();
        const auto asking = bytes.begin(kT0 + seconds(c.asking.start), kMaxFrameBody);
        if (c.asking.start == 0) {
            ASSERT_TRUE(bytes.reserve(asking, 4096, 4096, kT0).granted) << c.what;
        }
        const FrameBytes::Grant grant = bytes.reserve(asking, c.asking.arrived, 65536, kT0 + seconds(10));
        EXPECT_EQ(grant.granted, c.granted) << c.what;
        std::vector<FrameBytes::Id> expected;
        uint64_t freed = 0;
        for (size_t i : c.closed) {
            expected.push_back(ids[i]);
            freed += c.frames[i].arrived;
        }
        EXPECT_EQ(grant.closed, expected) << c.what;
        if (c.granted) {
            EXPECT_EQ(bytes.held(), before - freed + 65536) << c.what;
            EXPECT_LE(bytes.held(), bound) << c.what;
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            const bool closed = std::find(expected.begin(), expected.end(), ids[i]) != expected.end();
            EXPECT_EQ(bytes.end(ids[i]), !closed) << c.what << ", frame " << i;
        }
        EXPECT_EQ(bytes.end(asking), c.granted) << c.what;  // a frame that gave way is gone already
        EXPECT_EQ(bytes.held(), 0u) << c.what;
        EXPECT_EQ(bytes.arrived(), 0u) << c.what;
    }
}

}  // namespace
}  // namespace velmora
