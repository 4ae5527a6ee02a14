// Known-answer vectors for every primitive, then the properties the rest of
// the system relies on (no unverified plaintext, X25519 never failing, ...).
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "crypto.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::B;
using test::hex;
using test::read_vectors;

// Views a Bytes as a fixed-size span of N bytes. It throws when a vector file gives another
// length, and gtest reports the exception as a test failure instead of reading out of range.
template <size_t N>
std::span<const uint8_t, N> fixed(const Bytes& b) {
    if (b.size() != N) throw std::invalid_argument("wrong size");
    return std::span<const uint8_t, N>(b.data(), N);
}

TEST(Sha256, NistShortAndLongMessages) {
    for (const char* file : {"sha256_nist_shortmsg.txt", "sha256_nist_longmsg.txt"}) {
        for (const auto& c : read_vectors(file)) {
            Bytes msg = c.bytes("msg");
            // The stated bit length cross-checks the decoded message length.
            ASSERT_EQ(msg.size() * 8, static_cast<size_t>(c.num("lenbits")));
            EXPECT_EQ(to_hex(sha256(msg)), c.str("digest")) << file << ":" << c.line;
        }
    }
}

TEST(Sha256, PiecesEqualWhole) {
    Bytes a = test::seq(0, 100), b = test::seq(100, 77);
    Bytes whole = a;
    whole.insert(whole.end(), b.begin(), b.end());
    // The hash of a list of pieces equals the hash of their joined 177 bytes.
    EXPECT_EQ(sha256({a, b}), sha256(whole));
}

TEST(Sha256, StreamInPiecesEqualsWhole) {
    for (const auto& c : read_vectors("sha256_nist_longmsg.txt")) {
        const Bytes msg = c.bytes("msg");
        Sha256Stream stream;
        // Piece sizes 1, 4, 13, 40, 121 and so on, each cut to what is left, so the pieces fall
        // both inside and across 64-byte blocks. The empty update must change nothing.
        for (size_t at = 0, step = 1; at < msg.size(); at += step, step = step * 3 + 1)
            stream.update(ByteView(msg).subspan(at, std::min(step, msg.size() - at)));
        stream.update({});
        EXPECT_EQ(to_hex(stream.finish()), c.str("digest")) << c.line;
    }
    // A stream with no updates finishes as the digest of the empty message.
    Sha256Stream empty;
    EXPECT_EQ(empty.finish(), sha256(ByteView{}));
}

// ---- SHA-256 over a prefix and a counter ----

std::vector<Sha256CounterHash::Engine> engines_here() {
    // Includes each engine only when supported() reports it on this machine, so the tests below
    // run on whichever engines the CPU offers.
    std::vector<Sha256CounterHash::Engine> out;
    for (auto e : {Sha256CounterHash::Engine::Transform, Sha256CounterHash::Engine::ShaExtensionsX4})
        if (Sha256CounterHash::supported(e)) out.push_back(e);
    return out;
}

// The counter as 8 big-endian bytes, in the form these tests append after the prefix.
std::array<uint8_t, 8> be64(uint64_t v) {
    std::array<uint8_t, 8> out;
    store_be64(out.data(), v);
    return out;
}

// Leading zero bits of a digest, counted byte by byte.
unsigned leading_zero_bits(const Hash32& h) {
    unsigned n = 0;
    for (uint8_t byte : h) {
        // __builtin_clz works on the byte widened to 32 bits, which adds 24 leading zeros. For
        // example, a digest starting 00 10 gives 8 + (27 − 24) = 11. An all-zero digest counts
        // 256.
        if (byte != 0) return n + static_cast<unsigned>(__builtin_clz(byte)) - 24;
        n += 8;
    }
    return n;
}

// The search as the definition puts it: one full SHA-256 per counter.
std::optional<uint64_t> first_with_zeros_by_digest(ByteView prefix, unsigned bits, uint64_t first) {
    for (uint64_t c = first;; ++c) {
        if (leading_zero_bits(sha256({prefix, be64(c)})) >= bits) return c;
        if (c == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    }
}

// The bytes come from a seeded generator, so a failing prefix is the same on every run.
Bytes random_prefix(std::mt19937_64& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Every prefix length up to three blocks: the rest of the prefix, the counter
// and the padding fit in one final block up to 47 bytes past a block
// boundary; beyond that they take two, the counter straddling the blocks
// from 57 on.
TEST(Sha256CounterHash, DigestIsSha256OfPrefixThenCounterAtEveryPrefixLength) {
    std::mt19937_64 rng(0xc0ffee);
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    for (auto engine : engines_here()) {
        // Prefix lengths 0 to 192, that is up to three 64-byte blocks.
        for (size_t len = 0; len <= 192; ++len) {
            const Bytes prefix = random_prefix(rng, len);
            // The prefix in two pieces, split anywhere.
            const size_t cut = len == 0 ? 0 : rng() % (len + 1);
            const ByteView whole(prefix);
            const Sha256CounterHash h({whole.first(cut), whole.subspan(cut)}, engine);
            // The counters include 0, 2^64 − 1, one with eight different bytes that shows any
            // byte-order error, and a random one.
            for (uint64_t c : {uint64_t{0}, uint64_t{1}, uint64_t{0x0102030405060708}, max, uint64_t(rng())})
                ASSERT_EQ(h.digest(c), sha256({prefix, be64(c)}))
                    << "engine " << int(engine) << ", prefix " << len << ", counter " << c;
        }
    }
}

TEST(Sha256CounterHash, SearchFindsTheFirstCounterWithEnoughZeros) {
    std::mt19937_64 rng(0x5eed);
    for (auto engine : engines_here()) {
        for (size_t len = 0; len <= 140; ++len) {
            const Bytes prefix = random_prefix(rng, len);
            // Bits cycle through 1 to 9. Every third length starts at 0; the others start at a
            // random counter below 2^63, so the search does not reach the end.
            const unsigned bits = 1 + static_cast<unsigned>(len % 9);
            const uint64_t first = len % 3 == 0 ? 0 : rng() >> 1;
            EXPECT_EQ(Sha256CounterHash({prefix}, engine).first_with_leading_zeros(bits, first),
                      first_with_zeros_by_digest(prefix, bits, first))
                << "engine " << int(engine) << ", prefix " << len << ", bits " << bits;
        }
    }
}

// The search ends at 2^64 - 1, whichever lane of a side-by-side engine that
// falls on, and reports no counter when none is left.
TEST(Sha256CounterHash, SearchEndsAtTheLastCounter) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    std::mt19937_64 rng(7);
    for (auto engine : engines_here()) {
        size_t found = 0, absent = 0;
        for (int round = 0; round < 40; ++round) {
            const Bytes prefix = random_prefix(rng, 95);
            const Sha256CounterHash h({prefix}, engine);
            // Starting at 2^64 − 1 − left for left 0 to 5 leaves at most six counters. With 3
            // bits, a digest qualifies with probability 1/8, so over 40 rounds both a hit and a
            // miss are expected.
            for (uint64_t left = 0; left < 6; ++left) {
                const auto got = h.first_with_leading_zeros(3, max - left);
                EXPECT_EQ(got, first_with_zeros_by_digest(prefix, 3, max - left)) << left;
                ++(got ? found : absent);
            }
        }
        // Both outcomes occurred, so both were checked.
        EXPECT_GT(found, 0u);
        EXPECT_GT(absent, 0u);
    }
}

// A search over [first, last] finds what the whole search finds when that
// lies in the range, and nothing when it lies beyond last; an empty range
// finds nothing. Threads that share a search rely on this.
TEST(Sha256CounterHash, SearchOfARangeStopsAtItsLastCounter) {
    std::mt19937_64 rng(0x7a46e);
    for (auto engine : engines_here()) {
        size_t inside = 0, beyond = 0;
        for (int round = 0; round < 60; ++round) {
            // Prefixes of 81 to 120 bytes, 4 to 8 bits, and a start of 0 or below 1000. The
            // reference search must find a solution for the ranges to be built around it.
            const Bytes prefix = random_prefix(rng, 81 + round % 40);
            const unsigned bits = 4 + static_cast<unsigned>(round % 5);
            const uint64_t first = round % 2 == 0 ? 0 : rng() % 1000;
            const Sha256CounterHash h({prefix}, engine);
            const auto whole = first_with_zeros_by_digest(prefix, bits, first);
            ASSERT_TRUE(whole.has_value());
            // Ranges ending on every counter from just before the solution
            // to a few past it, so that each lane of a side-by-side engine
            // ends a range once.
            for (uint64_t last = *whole > first + 4 ? *whole - 4 : first; last <= *whole + 4; ++last) {
                const auto got = h.first_with_leading_zeros(bits, first, last);
                if (last >= *whole) {
                    EXPECT_EQ(got, whole) << "engine " << int(engine) << ", last " << last;
                    ++inside;
                } else {
                    EXPECT_EQ(got, std::nullopt) << "engine " << int(engine) << ", last " << last;
                    ++beyond;
                }
            }
            // A range with first above last is empty and finds nothing, even for 0 bits. The
            // one-counter range [first, first] with 0 bits gives first, since every digest has at
            // least 0 leading zeros.
            EXPECT_EQ(h.first_with_leading_zeros(0, first + 1, first), std::nullopt);
            EXPECT_EQ(h.first_with_leading_zeros(bits, first + 1, first), std::nullopt);
            EXPECT_EQ(h.first_with_leading_zeros(0, first, first), first);
        }
        EXPECT_GT(inside, 0u);
        EXPECT_GT(beyond, 0u);
    }
}

TEST(Sha256CounterHash, ZeroBitsTakeTheFirstCounterAndOver256FindNothing) {
    const Bytes prefix = test::seq(0, 95);
    for (auto engine : engines_here()) {
        const Sha256CounterHash h({prefix}, engine);
        // Zero bits accept the starting counter at once.
        EXPECT_EQ(h.first_with_leading_zeros(0, 12345), 12345u);
        // 257 bits is more than a 256-bit digest has, so nothing can match. 256 bits would need an
        // all-zero digest, and none is expected among the last ten counters.
        EXPECT_EQ(h.first_with_leading_zeros(257), std::nullopt);
        EXPECT_EQ(h.first_with_leading_zeros(256, std::numeric_limits<uint64_t>::max() - 9), std::nullopt);
    }
}

TEST(Sha512, EmptyMessage) {
    EXPECT_EQ(to_hex(sha512({})),
              "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
              "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

TEST(HmacSha256, Wycheproof) {
    for (const auto& c : read_vectors("hmac_sha256_wycheproof.txt")) {
        Hash32 mac = hmac_sha256(c.bytes("key"), {c.bytes("msg")});
        // Tags are compared only over their first tagbits / 8 bytes. A line matches exactly when
        // it is marked valid, so every invalid line must give a different tag.
        size_t n = static_cast<size_t>(c.num("tagbits")) / 8;
        bool match = to_hex(ByteView(mac).first(n)) == c.str("tag");
        EXPECT_EQ(match, c.str("result") == "valid") << "tcId " << c.str("tcId");
    }
}

TEST(HmacSha256, PartsAreConcatenated) {
    Bytes key = test::seq(1, 32), m = test::seq(50, 90);
    Bytes m1(m.begin(), m.begin() + 33), m2(m.begin() + 33, m.end());
    // An empty part in the middle adds nothing; the message is split at byte 33.
    EXPECT_EQ(hmac_sha256(key, {m1, {}, m2}), hmac_sha256(key, {m}));
}

TEST(HkdfSha256, Wycheproof) {
    for (const auto& c : read_vectors("hkdf_sha256_wycheproof.txt")) {
        // The output size comes from the file. For invalid lines hkdf_sha256 must return false.
        Bytes okm(static_cast<size_t>(c.num("size")));
        bool ok = hkdf_sha256(c.bytes("salt"), c.bytes("ikm"), c.bytes("info"), okm);
        if (c.str("result") == "valid") {
            ASSERT_TRUE(ok) << "tcId " << c.str("tcId");
            EXPECT_EQ(to_hex(okm), c.str("okm")) << "tcId " << c.str("tcId");
        } else {
            EXPECT_FALSE(ok) << "tcId " << c.str("tcId");
        }
    }
}

TEST(HkdfSha256, Rfc5869ExtractThenExpand) {
    for (const auto& c : read_vectors("hkdf_sha256_rfc5869.txt")) {
        // Extract and expand called separately must reproduce the file's prk and then its okm.
        Secret<32> prk = hkdf_extract(c.bytes("salt"), c.bytes("ikm"));
        EXPECT_EQ(to_hex(prk.span()), c.str("prk"));
        Bytes okm(static_cast<size_t>(c.num("L")));
        ASSERT_TRUE(hkdf_expand(prk.span(), c.bytes("info"), okm));
        EXPECT_EQ(to_hex(okm), c.str("okm"));
    }
}

TEST(HkdfSha256, InfoOfSeveralKilobytes) {
    // Longer than OpenSSL's own HKDF accepts; must equal the RFC's construction
    // written out by hand over HMAC.
    Bytes info(40000);
    for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<uint8_t>(i * 7);
    Bytes ikm = test::seq(3, 32), salt = test::seq(9, 16);
    Bytes okm(64);
    ASSERT_TRUE(hkdf_sha256(salt, ikm, info, okm));
    Hash32 prk = hmac_sha256(salt, {ikm});
    // With 64 bytes of output, T(1) = HMAC(prk, info ‖ 1) and T(2) = HMAC(prk, T(1) ‖ info ‖ 2),
    // and the output is T(1) followed by T(2).
    const uint8_t one = 1, two = 2;
    Hash32 t1 = hmac_sha256(prk, {info, ByteView(&one, 1)});
    Hash32 t2 = hmac_sha256(prk, {t1, info, ByteView(&two, 1)});
    EXPECT_EQ(to_hex(okm), to_hex(t1) + to_hex(t2));
}

TEST(ChaCha20Poly1305, Wycheproof) {
    for (const auto& c : read_vectors("chacha20poly1305_wycheproof.txt")) {
        Bytes key = c.bytes("key"), nonce = c.bytes("nonce"), aad = c.bytes("aad");
        Bytes sealed = c.bytes("ct");
        Bytes tag = c.bytes("tag");
        // The files keep ciphertext and tag apart, while these functions use the ciphertext
        // followed by its tag, so the tag is appended here.
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        auto opened = aead_decrypt(fixed<32>(key), fixed<12>(nonce), aad, sealed);
        // Valid lines are checked in both directions, encryption and decryption; invalid lines
        // only need decryption to be refused.
        if (c.str("result") == "valid") {
            EXPECT_EQ(to_hex(aead_encrypt(fixed<32>(key), fixed<12>(nonce), aad, c.bytes("msg"))),
                      to_hex(sealed))
                << "tcId " << c.str("tcId");
            ASSERT_TRUE(opened) << "tcId " << c.str("tcId");
            EXPECT_EQ(*opened, c.bytes("msg"));
        } else {
            EXPECT_FALSE(opened) << "tcId " << c.str("tcId");
        }
    }
}

TEST(ChaCha20Poly1305, EveryFlippedByteAndEveryTruncationIsRefused) {
    Bytes key = test::seq(0, 32), nonce = test::seq(40, 12), ad = test::seq(7, 5), msg = test::seq(100, 40);
    Bytes ct = aead_encrypt(fixed<32>(key), fixed<12>(nonce), ad, msg);
    // 40 message bytes plus the 16-byte tag. Each one-byte flip, every shorter prefix and one
    // extra byte of associated data must be refused.
    ASSERT_EQ(ct.size(), msg.size() + kAeadTagSize);
    for (size_t i = 0; i < ct.size(); ++i) {
        Bytes bad = ct;
        bad[i] ^= 0x01;
        EXPECT_FALSE(aead_decrypt(fixed<32>(key), fixed<12>(nonce), ad, bad)) << "byte " << i;
    }
    for (size_t len = 0; len < ct.size(); ++len)
        EXPECT_FALSE(aead_decrypt(fixed<32>(key), fixed<12>(nonce), ad, ByteView(ct).first(len))) << len;
    Bytes other_ad = ad;
    other_ad.push_back(0);
    EXPECT_FALSE(aead_decrypt(fixed<32>(key), fixed<12>(nonce), other_ad, ct));
}

// Bulk users decrypt into their own buffers: a refused tag leaves zeros there,
// never the unverified plaintext.
TEST(ChaCha20Poly1305, DecryptIntoABufferLeavesZerosOnFailure) {
    Bytes key = test::seq(0, 32), nonce = test::seq(40, 12), ad = test::seq(7, 5), msg = test::seq(100, 40);
    // The caller's buffer is sized for the ciphertext plus its tag.
    Bytes ct(msg.size() + kAeadTagSize);
    aead_encrypt_into(fixed<32>(key), fixed<12>(nonce), ad, msg, ct);
    EXPECT_EQ(ct, aead_encrypt(fixed<32>(key), fixed<12>(nonce), ad, msg));

    Bytes out(msg.size(), 0xee);
    ASSERT_TRUE(aead_decrypt_into(fixed<32>(key), fixed<12>(nonce), ad, ct, out));
    EXPECT_EQ(out, msg);

    Bytes bad = ct;
    bad.back() ^= 1;
    std::fill(out.begin(), out.end(), 0xee);
    // After a refused tag, the buffer prefilled with 0xee must hold only zeros, not the unverified
    // plaintext.
    EXPECT_FALSE(aead_decrypt_into(fixed<32>(key), fixed<12>(nonce), ad, bad, out));
    EXPECT_TRUE(test::all_zero(out));

    // An output buffer one byte too short or too long is refused and zeroed as well.
    for (size_t size : {msg.size() - 1, msg.size() + 1}) {
        Bytes wrong(size, 0xee);
        EXPECT_FALSE(aead_decrypt_into(fixed<32>(key), fixed<12>(nonce), ad, ct, wrong)) << size;
        EXPECT_TRUE(test::all_zero(wrong)) << size;
    }
}

TEST(X25519, WycheproofEveryLineIncludingZeroResults) {
    size_t zero_results = 0;
    for (const auto& c : read_vectors("x25519_wycheproof.txt")) {
        Bytes priv = c.bytes("private"), pub = c.bytes("public");
        Secret<32> shared = x25519(fixed<32>(priv), fixed<32>(pub));
        EXPECT_EQ(to_hex(shared.span()), c.str("shared")) << "tcId " << c.str("tcId");
        if (c.str("shared") == std::string(64, '0')) ++zero_results;
    }
    // At least one line with an all-zero shared secret must have been checked, and x25519 must
    // return those zeros as a value rather than fail.
    EXPECT_GT(zero_results, 0u);
}

TEST(X25519, Rfc7748) {
    for (const auto& c : read_vectors("x25519_rfc7748.txt")) {
        const std::string& kind = c.str("kind");
        if (kind == "scalarmult") {
            Bytes a = c.bytes("a"), b = c.bytes("b");
            EXPECT_EQ(to_hex(x25519(fixed<32>(a), fixed<32>(b)).span()), c.str("c_out"));
        } else if (kind == "base") {
            Bytes a = c.bytes("a");
            EXPECT_EQ(to_hex(x25519_public(fixed<32>(a))), c.str("c_out"));
        } else {
            // Lines that are neither scalarmult nor base must be the iterated kind, which holds a
            // round count in a and the expected result in b.
            ASSERT_EQ(kind, "iterated");
            long long n = std::stoll(c.str("a"));
            if (n > 1000) continue;  // the million-round case takes minutes
            // k and u start as the same 32-byte value. Each round, u takes the old k and k takes
            // the result; counts above 1000 are skipped.
            Bytes k = hex("0900000000000000000000000000000000000000000000000000000000000000");
            Bytes u = k;
            for (long long i = 0; i < n; ++i) {
                Secret<32> r = x25519(fixed<32>(k), fixed<32>(u));
                u = k;
                k.assign(r.data(), r.data() + 32);
            }
            EXPECT_EQ(to_hex(k), c.str("b")) << n << " iterations";
        }
    }
}

// The prepared pair gives what the one-shot functions give, for every
// Wycheproof line, and stays usable after an agreement whose result is zero
// (which OpenSSL reports as a failure).
TEST(X25519, PreparedPairMatchesTheOneShotFunctions) {
    // An all-zero u. Agreeing with it gives zeros, and the pair must still give the right secret
    // on the next call.
    const Bytes low_order(32, 0);  // u = 0
    for (const auto& c : read_vectors("x25519_wycheproof.txt")) {
        Bytes priv = c.bytes("private"), pub = c.bytes("public");
        X25519KeyPair pair(fixed<32>(priv));
        EXPECT_EQ(pair.public_key(), x25519_public(fixed<32>(priv))) << "tcId " << c.str("tcId");
        EXPECT_EQ(to_hex(pair.agree(fixed<32>(pub)).span()), c.str("shared")) << "tcId " << c.str("tcId");
        EXPECT_TRUE(test::all_zero(pair.agree(fixed<32>(low_order)).span()));
        EXPECT_EQ(to_hex(pair.agree(fixed<32>(pub)).span()), c.str("shared")) << "tcId " << c.str("tcId");
    }
}

TEST(X25519, PreparedPairPublicKeyKnownAnswers) {
    size_t checked = 0;
    for (const auto& c : read_vectors("x25519_rfc7748.txt")) {
        if (c.str("kind") != "base") continue;
        Bytes a = c.bytes("a");
        EXPECT_EQ(to_hex(X25519KeyPair(fixed<32>(a)).public_key()), c.str("c_out"));
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

TEST(Ed25519, SignKnownAnswers) {
    for (const auto& c : read_vectors("ed25519_sign.txt")) {
        Bytes seed = c.bytes("seed"), msg = c.bytes("msg");
        // The public key from the seed, the signature and its verification must all match the
        // file, so signing is deterministic.
        EXPECT_EQ(to_hex(ed25519_public_from_seed(fixed<32>(seed))), c.str("pub"));
        auto sig = ed25519_sign(fixed<32>(seed), msg);
        EXPECT_EQ(to_hex(sig), c.str("sig"));
        Bytes pub = c.bytes("pub");
        EXPECT_TRUE(verify_signature(fixed<32>(pub), msg, sig));
    }
}

TEST(Ed25519, WycheproofVerify) {
    for (const auto& c : read_vectors("ed25519_verify_wycheproof.txt")) {
        Bytes pk = c.bytes("pk");
        // Every key in the file must be 32 bytes, or fixed<32> would throw.
        ASSERT_EQ(pk.size(), 32u);
        EXPECT_EQ(verify_signature(fixed<32>(pk), c.bytes("msg"), c.bytes("sig")), c.str("result") == "valid")
            << "tcId " << c.str("tcId") << " " << c.str("flags");
    }
}

TEST(Ed25519, CctvEdgeCasesFollowTheClassicRule) {
    // We verify cofactorless and compare R byte for byte, and our point
    // decoding accepts non-canonical encodings of A: that is the "classic"
    // column on every line.
    for (const auto& c : read_vectors("ed25519_cctv_edgecases.txt")) {
        Bytes pk = c.bytes("pk");
        EXPECT_EQ(verify_signature(fixed<32>(pk), c.bytes("msg"), c.bytes("sig")), c.str("classic") == "accept")
            << "number " << c.str("number") << " " << c.str("flags");
    }
}

TEST(Ed25519, KeyThatIsNotACurvePointGivesFalse) {
    // y = 2 does not decode to a point on edwards25519.
    Bytes pk = hex("0200000000000000000000000000000000000000000000000000000000000000");
    Bytes sig(64, 0x11);
    EXPECT_FALSE(verify_signature(fixed<32>(pk), as_bytes("hello"), sig));
}

TEST(Random, OverrideIsScopedToItsLifetime) {
    Bytes a(32), b(32);
    {
        ScopedRandomOverride fixed_source([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0x5a); });
        // Inside the scope the override fills a with 0x5a; after the guard is gone, b comes from
        // the real source. b could only equal all 0x5a by a negligible chance.
        random_bytes(a);
    }
    random_bytes(b);
    EXPECT_EQ(a, Bytes(32, 0x5a));
    EXPECT_NE(b, Bytes(32, 0x5a));
}

// The observer sees every encryption, from any thread, with its own key,
// nonce and associated data, and nothing once it is gone.
TEST(AeadSealObserver, SeesEveryEncryptionWhileItLives) {
    struct Seen {
        Bytes key, nonce, ad;
        bool operator==(const Seen&) const = default;
    };
    // The mutex guards seen, because the observer is also called from the thread started below.
    std::mutex mutex;
    std::vector<Seen> seen;
    const Bytes key1(32, 1), key2(32, 2), nonce1(12, 3), nonce2(12, 4);
    {
        ScopedAeadSealObserver observer([&](Key32 k, std::span<const uint8_t, 12> n, ByteView ad) {
            std::lock_guard guard(mutex);
            seen.push_back({Bytes(k.begin(), k.end()), Bytes(n.begin(), n.end()), Bytes(ad.begin(), ad.end())});
        });
        (void)aead_encrypt(fixed<32>(key1), fixed<12>(nonce1), as_bytes("ad"), as_bytes("x"));
        // An encryption on another thread is seen as well; its 17-byte output is the 1-byte
        // plaintext plus the tag.
        std::thread([&] {
            Bytes out(17);
            aead_encrypt_into(fixed<32>(key2), fixed<12>(nonce2), {}, as_bytes("y"), out);
        }).join();
        // 20 zero bytes fail to decrypt, and decryption is never reported to the observer.
        EXPECT_TRUE(aead_decrypt(fixed<32>(key1), fixed<12>(nonce1), {}, Bytes(20)) == std::nullopt);
    }
    (void)aead_encrypt(fixed<32>(key1), fixed<12>(nonce2), {}, as_bytes("z"));
    // Exactly two encryptions, in order: key1 with "ad" and key2 with empty associated data.
    const std::vector<Seen> expected = {{key1, nonce1, B(as_bytes("ad"))}, {key2, nonce2, {}}};
    EXPECT_TRUE(seen == expected);
}

}  // namespace
}  // namespace velmora
