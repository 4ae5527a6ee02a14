// send / recv: sealed messages between two people who share only a
// passphrase, left at a relay queue that changes every hour.
#include "relay/mailbox_commands.hpp"

#include "base/clock.hpp"
#include "base/commands.hpp"
#include "base/output.hpp"
#include "base/runtime.hpp"
#include "crypto.hpp"
#include "derive.hpp"
#include "mailbox_keys.hpp"
#include "relay_blob.hpp"
#include "utf8.hpp"

namespace velmora {

namespace {

constexpr std::string_view kMailboxAd = "velmora/mailbox";
// Above this difficulty the search takes long enough to say so first.
constexpr uint8_t kAnnouncePowAbove = 15;

}  // namespace

asio::awaitable<void> mailbox_send(RelayEndpoint relay, Secret<32> queue_secret, Bytes message) {
    const Secret<32> box_key = mailbox_box_key(queue_secret.span());
    const QueueId location = mailbox_location(queue_secret.span(), hour_epoch(unix_now()));

    Bytes blob = seal_relay_blob(box_key.span(), as_bytes(kMailboxAd), message);
    wipe(message);

    if (relay.pow_bits > kAnnouncePowAbove)
        out_line("computing proof of work (" + std::to_string(relay.pow_bits) + " bits)…");
    co_await deposit_blob(relay, location, std::move(blob));
    out_line("✓ deposited a sealed message under token " + short_token(location) + "… — the relay cannot read it.");
    out_line("  your peer pulls it with:  recv " + relay.address + " <same passphrase>");
}

asio::awaitable<void> mailbox_recv(RelayEndpoint relay, Secret<32> queue_secret) {
    const Secret<32> box_key = mailbox_box_key(queue_secret.span());
    uint64_t opened = 0;
    // This hour's queue, then the last hour's: a message waits in the queue of
    // the hour it was sent in.
    const uint64_t epochs[2] = {hour_epoch(unix_now()), hour_epoch(unix_now()) - 1};
    for (uint64_t epoch : epochs) {
        const QueueId location = mailbox_location(queue_secret.span(), epoch);
        const std::vector<Bytes> blobs = co_await pull_blobs(relay, location);
        for (const Bytes& blob : blobs) {
            if (blob.size() < kRelayBlobNonceSize) continue;  // not even a nonce: no one's message
            auto text = open_relay_blob(box_key.span(), as_bytes(kMailboxAd), blob);
            if (!text) {
                out_line("[a blob failed to decrypt — wrong passphrase?]");
                continue;
            }
            std::string line = "📬 " + to_valid_utf8(*text);
            out_line(line);
            wipe(*text);
            wipe(line);
            ++opened;
        }
    }
    if (opened > 0)
        out_line("--- " + std::to_string(opened) + " message(s) pulled and burned from the relay ---");
    else
        out_line("(no messages waiting for this queue)");
}

void cmd_send(const std::string& relay, const std::string& passphrase, const std::string& message) {
    Secret<32> secret = queue_secret(as_bytes(passphrase));
    RelayEndpoint endpoint = relay_endpoint_from_env(relay);
    const auto text = as_bytes(message);
    run_command_runtime([&]() { return mailbox_send(std::move(endpoint), secret, Bytes(text.begin(), text.end())); });
}

void cmd_recv(const std::string& relay, const std::string& passphrase) {
    Secret<32> secret = queue_secret(as_bytes(passphrase));
    RelayEndpoint endpoint = relay_endpoint_from_env(relay);
    run_command_runtime([&]() { return mailbox_recv(std::move(endpoint), secret); });
}

}  // namespace velmora
