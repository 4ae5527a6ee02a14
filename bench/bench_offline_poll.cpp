// An offline poll after a long absence: one contact, 48 hours since the last
// poll, so 49 pulls of that contact's mailbox, each its own connection and
// proof of work, against a relay on 127.0.0.1 in this process. At 0 bits the
// figure is the rest of the poll (connections, channel load and save).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "loopback_relay.hpp"
#include "offline/offline_client.hpp"
#include "offline/offline_store.hpp"
#include "stores/stores.hpp"

namespace velmora {
namespace {

constexpr uint64_t kHoursAway = 48;

template <class T>
T run(std::function<asio::awaitable<T>()> task) {
    std::optional<T> out;
    run_command_runtime([&]() -> asio::awaitable<void> { out.emplace(co_await task()); });
    return std::move(*out);
}

// Pinning prints its lines; keep them out of the report.
void quietly(const std::function<void()>& f) {
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    f();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
}

void offline_poll_48_hours(benchmark::State& state) {
    const auto bits = static_cast<uint8_t>(state.range(0));
    char tmpl[] = "/tmp/velmora-bench.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const auto old_dir = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    ::setenv("VELMORA_RELAY_POW", std::to_string(bits).c_str(), 1);
    ::unsetenv("VELMORA_RELAY_KEY");
    {
        test::LoopbackRelay relay(bits, dir + "/relay.bin");
        Secret<32> root;
        random_bytes(root.span());
        ::setenv("VELMORA_PROFILE", "alice", 1);
        const PublicKey alice = load_or_create_identity().public_key();
        ::setenv("VELMORA_PROFILE", "bob", 1);
        const PublicKey bob = load_or_create_identity().public_key();
        quietly([&] {
            tofu_pin_contact("alice", alice, root);
            ::setenv("VELMORA_PROFILE", "alice", 1);
            tofu_pin_contact("bob", bob, root);
        });
        ::setenv("VELMORA_PROFILE", "bob", 1);
        // A first poll publishes bob's prekeys, so the timed ones make none.
        (void)run<OfflinePollResult>([&]() { return offline_poll(relay.address()); }).messages;

        const size_t pulls_before = relay.pulls;
        for (auto _ : state) {
            state.PauseTiming();
            write_poll_epoch(lock_profile_blocking(), hour_epoch(unix_now()) - kHoursAway);
            state.ResumeTiming();
            auto got = run<OfflinePollResult>([&]() { return offline_poll(relay.address()); }).messages;
            benchmark::DoNotOptimize(got);
        }
        const double polls = static_cast<double>(state.iterations());
        state.counters["pulls_per_poll"] = static_cast<double>(relay.pulls - pulls_before) / polls;
        state.counters["pow_bits"] = bits;
    }
    std::filesystem::current_path(old_dir);
    std::filesystem::remove_all(dir);
}
BENCHMARK(offline_poll_48_hours)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace velmora
