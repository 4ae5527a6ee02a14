#include "mlkem768.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "crypto.hpp"
#include "keccak.hpp"
#include "mlkem768_internal.hpp"
#include "mlkem768_tables.hpp"
#include "mlkem768_accumulate.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using namespace mlkem768;
using test::hex;
using test::hex_array;
using test::read_vectors;

std::string sha256_hex(ByteView data) { return to_hex(sha256(data)); }

template <size_t N>
std::array<uint8_t, N> to_array(const Bytes& b) {
    if (b.size() != N) throw std::invalid_argument("wrong length in vector");
    std::array<uint8_t, N> out;
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

struct KeyPair {
    EncapsKey ek;
    DecapsKey dk;
};

KeyPair keygen_from(const Bytes& seed) {
    KeyPair kp;
    keygen(std::span<const uint8_t, kKeygenSeedSize>(to_array<kKeygenSeedSize>(seed)), kp.ek, kp.dk);
    return kp;
}

struct EncapsResult {
    Ciphertext ct;
    SharedSecret ss;
};

EncapsResult encaps_with_m(const EncapsKey& ek, const Bytes& m) {
    EncapsResult r;
    encaps(ek, std::span<const uint8_t, kEncapsSeedSize>(to_array<kEncapsSeedSize>(m)), r.ct, r.ss);
    return r;
}

SharedSecret decaps_of(const DecapsKey& dk, const Ciphertext& ct) {
    SharedSecret ss;
    decaps(dk, ct, ss);
    return ss;
}

// The CCTV files: groups of "name = hex" lines separated by blank lines.
std::vector<std::map<std::string, std::string>> read_named_groups(const std::string& name) {
    std::ifstream in(test::vector_path(name));
    if (!in) throw std::runtime_error("cannot open " + name);
    std::vector<std::map<std::string, std::string>> groups(1);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '#') continue;
        if (line.empty()) {
            if (!groups.back().empty()) groups.emplace_back();
            continue;
        }
        auto eq = line.find(" = ");
        if (eq == std::string::npos) throw std::runtime_error("bad line in " + name);
        groups.back()[line.substr(0, eq)] = line.substr(eq + 3);
    }
    if (groups.back().empty()) groups.pop_back();
    return groups;
}

// The canonical form of an encapsulation key, computed here independently of
// the library: every 12-bit coefficient reduced mod q, rho untouched.
EncapsKey reduce_ek(const EncapsKey& ek) {
    EncapsKey out = ek;
    for (size_t i = 0; i < 384 * 3; i += 3) {
        uint32_t a = ek[i] | ((ek[i + 1] & 0x0f) << 8);
        uint32_t b = (ek[i + 1] >> 4) | (ek[i + 2] << 4);
        a %= 3329;
        b %= 3329;
        out[i] = static_cast<uint8_t>(a);
        out[i + 1] = static_cast<uint8_t>((a >> 8) | (b << 4));
        out[i + 2] = static_cast<uint8_t>(b >> 4);
    }
    return out;
}

// Checks the documented handling of a key with coefficients >= q: it is
// not refused, and encapsulating to it equals encapsulating to its reduced form.
void expect_behaves_as_reduced(const EncapsKey& ek, const Bytes& m) {
    const EncapsKey reduced = reduce_ek(ek);
    ASSERT_NE(to_hex(ek), to_hex(reduced)) << "vector key was already canonical";
    const auto got = encaps_with_m(ek, m);
    const auto want = encaps_with_m(reduced, m);
    EXPECT_EQ(to_hex(got.ct), to_hex(want.ct));
    EXPECT_EQ(to_hex(got.ss), to_hex(want.ss));
}

// Values computed outside this project for d || z = 00..3f, m = 40..5f.
TEST(Mlkem768Test, IndependentKnownValues) {
    const KeyPair kp = keygen_from(test::seq(0x00, 64));
    EXPECT_EQ(sha256_hex(kp.ek), "0b7934c83125c788995e2ba6bd761e33046b3e40571be53e023309a29f398cc9");
    EXPECT_EQ(sha256_hex(kp.dk), "dac268bde6a8dd238e9887117d6b664e7a7a9350ad6b7c08a948e504809572a5");
    auto r = encaps_with_m(kp.ek, test::seq(0x40, 32));
    EXPECT_EQ(sha256_hex(r.ct), "dbf4e9aa48b078ad46ec1c9c47bda8c2d2fec9d0e7a21bd48d2238a2abedb856");
    EXPECT_EQ(to_hex(r.ss), "9cddd089ffe70e3996e76f7c8d06746df34d07e8657bc0fcf2bb0e1c3084aea1");
    EXPECT_EQ(decaps_of(kp.dk, r.ct), r.ss);
    r.ct[0] ^= 1;
    EXPECT_EQ(to_hex(decaps_of(kp.dk, r.ct)), "dcfc80c6db46ff7028e3a4398651c063ae7a42c107a6dc8cb07141861698ab92");
}

TEST(Mlkem768Test, AcvpKeyGen) {
    for (const auto& c : read_vectors("mlkem768_keygen_acvp.txt")) {
        SCOPED_TRACE("tcId " + c.str("tcId"));
        Bytes seed = c.bytes("d");
        Bytes z = c.bytes("z");
        seed.insert(seed.end(), z.begin(), z.end());
        const KeyPair kp = keygen_from(seed);
        EXPECT_EQ(to_hex(kp.ek), c.str("ek"));
        EXPECT_EQ(to_hex(kp.dk), c.str("dk"));
    }
}

TEST(Mlkem768Test, AcvpEncapsAndDecapsOfTheSameCiphertext) {
    for (const auto& c : read_vectors("mlkem768_encaps_acvp.txt")) {
        SCOPED_TRACE("tcId " + c.str("tcId"));
        const auto r = encaps_with_m(to_array<kEncapsKeySize>(c.bytes("ek")), c.bytes("m"));
        EXPECT_EQ(to_hex(r.ct), c.str("c"));
        EXPECT_EQ(to_hex(r.ss), c.str("k"));
        EXPECT_EQ(to_hex(decaps_of(to_array<kDecapsKeySize>(c.bytes("dk")), r.ct)), c.str("k"));
    }
}

TEST(Mlkem768Test, AcvpDecapsIncludingModifiedCiphertexts) {
    int modified = 0;
    for (const auto& c : read_vectors("mlkem768_decaps_acvp.txt")) {
        SCOPED_TRACE("tcId " + c.str("tcId"));
        const auto dk = to_array<kDecapsKeySize>(c.bytes("dk"));
        EXPECT_EQ(to_hex(decaps_of(dk, to_array<kCiphertextSize>(c.bytes("c")))), c.str("k"));
        modified += c.str("reason") == "modify_ciphertext";
    }
    EXPECT_EQ(modified, 5);
}

TEST(Mlkem768Test, WycheproofKeyGen) {
    for (const auto& c : read_vectors("mlkem768_keygen_wycheproof.txt")) {
        SCOPED_TRACE("tcId " + c.str("tcId"));
        ASSERT_EQ(c.str("result"), "valid");
        const KeyPair kp = keygen_from(c.bytes("seed"));
        EXPECT_EQ(to_hex(kp.ek), c.str("ek"));
        EXPECT_EQ(to_hex(kp.dk), c.str("dk"));
    }
}

TEST(Mlkem768Test, WycheproofEncaps) {
    int valid = 0, unreduced = 0;
    for (const auto& c : read_vectors("mlkem768_encaps_wycheproof.txt")) {
        SCOPED_TRACE("tcId " + c.str("tcId") + " " + c.str("comment"));
        const Bytes ek = c.bytes("ek");
        // Keys of the wrong length cannot be passed: EncapsKey is a fixed-size array.
        if (ek.size() != kEncapsKeySize) continue;
        if (c.str("result") == "valid") {
            const auto r = encaps_with_m(to_array<kEncapsKeySize>(ek), c.bytes("m"));
            EXPECT_EQ(to_hex(r.ct), c.str("c"));
            EXPECT_EQ(to_hex(r.ss), c.str("K"));
            ++valid;
        } else {
            // Refused by the standard's modulus check; here reduced while decoding.
            expect_behaves_as_reduced(to_array<kEncapsKeySize>(ek), c.bytes("m"));
            ++unreduced;
        }
    }
    EXPECT_EQ(valid, 133);
    EXPECT_EQ(unreduced, 112);
}

TEST(Mlkem768Test, WycheproofDecaps) {
    int checked = 0;
    for (const auto& c : read_vectors("mlkem768_decaps_wycheproof.txt")) {
        SCOPED_TRACE("tcId " + c.str("tcId") + " " + c.str("comment"));
        // The invalid cases are seeds or ciphertexts of the wrong length, which
        // the fixed-size parameter types already rule out.
        if (c.str("result") != "valid") continue;
        const KeyPair kp = keygen_from(c.bytes("seed"));
        if (c.str("ek") != "-") {
            EXPECT_EQ(to_hex(kp.ek), c.str("ek"));
        }
        EXPECT_EQ(to_hex(decaps_of(kp.dk, to_array<kCiphertextSize>(c.bytes("c")))), c.str("K"));
        ++checked;
    }
    EXPECT_EQ(checked, 153);
}

TEST(Mlkem768Test, WycheproofDecapsFromStoredKey) {
    int checked = 0;
    for (const auto& c : read_vectors("mlkem768_dk_decaps_wycheproof.txt")) {
        SCOPED_TRACE("tcId " + c.str("tcId") + " " + c.str("comment"));
        // Invalid cases: wrong lengths (ruled out by the types) and imported keys
        // with a broken H(ek); decaps only ever gets keys this module generated.
        if (c.str("result") != "valid") continue;
        const auto dk = to_array<kDecapsKeySize>(c.bytes("dk"));
        EXPECT_EQ(to_hex(decaps_of(dk, to_array<kCiphertextSize>(c.bytes("c")))), c.str("K"));
        ++checked;
    }
    EXPECT_EQ(checked, 3);
}

// A ciphertext that differs from the re-encryption only after a zero byte.
TEST(Mlkem768Test, CctvStrcmp) {
    const auto g = read_named_groups("mlkem768_cctv_strcmp.txt");
    ASSERT_EQ(g.size(), 1u);
    const auto dk = to_array<kDecapsKeySize>(hex(g[0].at("dk")));
    EXPECT_EQ(to_hex(decaps_of(dk, to_array<kCiphertextSize>(hex(g[0].at("c"))))), g[0].at("K"));
}

// A key whose matrix needs more than 575 bytes of SHAKE128 for one entry.
TEST(Mlkem768Test, CctvUnluckySampling) {
    const auto g = read_named_groups("mlkem768_cctv_unlucky.txt");
    ASSERT_EQ(g.size(), 1u);
    Bytes seed = hex(g[0].at("d"));
    const Bytes z = hex(g[0].at("z"));
    seed.insert(seed.end(), z.begin(), z.end());
    const KeyPair kp = keygen_from(seed);
    EXPECT_EQ(to_hex(kp.ek), g[0].at("ek"));
    EXPECT_EQ(to_hex(kp.dk), g[0].at("dk"));
    const auto r = encaps_with_m(kp.ek, hex(g[0].at("m")));
    EXPECT_EQ(to_hex(r.ct), g[0].at("c"));
    EXPECT_EQ(to_hex(r.ss), g[0].at("K"));
    EXPECT_EQ(to_hex(decaps_of(kp.dk, r.ct)), g[0].at("K"));
}

// Every value from q to 2^12 - 1 in every position of a key (780 keys).
TEST(Mlkem768Test, CctvUnreducedKeysBehaveAsReduced) {
    std::ifstream in(test::vector_path("mlkem768_cctv_modulus.txt"));
    ASSERT_TRUE(in);
    const Bytes m = test::seq(0x20, 32);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        SCOPED_TRACE("key " + std::to_string(n));
        expect_behaves_as_reduced(to_array<kEncapsKeySize>(hex(line)), m);
        ++n;
    }
    EXPECT_EQ(n, 780u);
}

// The CCTV intermediate values were made for the draft standard, whose key
// generation hashed d without the parameter byte. The listed key pair is still
// a correct K-PKE key pair for its rho and sigma, so encapsulation,
// decapsulation and the NTT of s[0] are checked; key generation from d is not.
TEST(Mlkem768Test, CctvIntermediateValuesThatDidNotChange) {
    const auto g = read_named_groups("mlkem768_cctv_intermediate_ipd.txt");
    ASSERT_EQ(g.size(), 1u);
    const auto& v = g[0];
    const auto ek = to_array<kEncapsKeySize>(hex(v.at("ek")));
    const auto dk = to_array<kDecapsKeySize>(hex(v.at("dk")));
    const auto r = encaps_with_m(ek, hex(v.at("m")));
    EXPECT_EQ(to_hex(r.ct), v.at("c"));
    EXPECT_EQ(to_hex(r.ss), v.at("K"));
    EXPECT_EQ(to_hex(decaps_of(dk, r.ct)), v.at("K"));

    auto parse_poly = [](std::string s) {
        mlkem768::detail::Poly p{};
        for (char& ch : s)
            if (ch == '{' || ch == '}' || ch == ',') ch = ' ';
        std::istringstream is(s);
        size_t i = 0;
        for (int x; is >> x; ++i) {
            if (i >= p.c.size()) throw std::runtime_error("too many coefficients");
            p.c[i] = static_cast<int16_t>(x);
        }
        if (i != p.c.size()) throw std::runtime_error("too few coefficients");
        return p;
    };
    auto s0 = parse_poly(v.at("s[0]"));
    const auto want = parse_poly(v.at("NTT(s[0])"));
    for (const auto* b : {&mlkem768::detail::portable_backend(), mlkem768::detail::avx2_backend()}) {
        if (b == nullptr) continue;
        SCOPED_TRACE(b->name);
        auto p = s0;
        for (auto& x : p.c) x = static_cast<int16_t>(x > 1664 ? x - 3329 : x);  // small centred values
        b->ntt(p);
        mlkem768::detail::poly_canonical(p);
        EXPECT_EQ(p.c, want.c);
    }
}

// The accumulated loop: 100 iterations here, 10 000 in the slow tests, through
// each backend this processor has, so the portable code meets known answers
// even where AVX2 is the default.
TEST(Mlkem768Test, Accumulated100EveryBackend) { test::check_accumulated_every_backend(100); }

class Mlkem768PropertyTest : public ::testing::Test {
protected:
    KeyPair kp = keygen_from(test::seq(0x80, 64));
};

// Every changed ciphertext byte gives J(z || c') (z = the last 32 bytes of
// dk), not the real key; the unchanged ciphertext gives the real key.
TEST_F(Mlkem768PropertyTest, ChangedCiphertextGivesRejectionKey) {
    const auto r = encaps_with_m(kp.ek, test::seq(0x11, 32));
    ASSERT_EQ(decaps_of(kp.dk, r.ct), r.ss);
    const ByteView z = ByteView(kp.dk).last(32);
    for (size_t pos = 0; pos < kCiphertextSize; pos += 13) {
        for (uint8_t flip : {0x01, 0x80}) {
            Ciphertext bad = r.ct;
            bad[pos] ^= flip;
            SharedSecret want;
            keccak::shake256({z, ByteView(bad)}, want);
            const auto got = decaps_of(kp.dk, bad);
            EXPECT_EQ(to_hex(got), to_hex(want)) << "byte " << pos;
            EXPECT_NE(got, r.ss);
        }
    }
    Ciphertext last = r.ct;
    last[kCiphertextSize - 1] ^= 0x40;
    EXPECT_NE(decaps_of(kp.dk, last), r.ss);
}

// Different messages and keys give different ciphertexts and keys, and every
// round trip agrees.
TEST_F(Mlkem768PropertyTest, RoundTripsWithManyKeysAndMessages) {
    std::mt19937 gen(7);
    std::set<std::string> secrets;
    for (int i = 0; i < 20; ++i) {
        Bytes seed(64), m(32);
        for (auto& b : seed) b = static_cast<uint8_t>(gen());
        for (auto& b : m) b = static_cast<uint8_t>(gen());
        const KeyPair k = keygen_from(seed);
        const auto r = encaps_with_m(k.ek, m);
        EXPECT_EQ(decaps_of(k.dk, r.ct), r.ss) << i;
        secrets.insert(to_hex(r.ss));
    }
    EXPECT_EQ(secrets.size(), 20u);
}

// ---- internal pieces ----

namespace d = mlkem768::detail;

// Compression against the definition round(2^d x / q) mod 2^d computed with
// exact integers, for every x and each width used.
TEST(Mlkem768Internals, CompressAndDecompressEveryValue) {
    for (int bits : {1, 4, 10, 11, 12}) {
        for (uint32_t x = 0; x < 3329; ++x) {
            // round(a / b) = floor((2a + b) / (2b))
            const uint32_t want = (((x << bits) * 2 + 3329) / (2 * 3329)) % (1u << bits);
            ASSERT_EQ(d::compress(static_cast<uint16_t>(x), bits), want) << bits << " " << x;
        }
        for (uint32_t y = 0; y < (1u << bits); ++y) {
            const uint32_t want = (y * 3329 * 2 + (1u << bits)) / (2u << bits);
            ASSERT_EQ(d::decompress(static_cast<uint16_t>(y), bits), want) << bits << " " << y;
        }
    }
}

TEST(Mlkem768Internals, ReductionsAgreeWithModulo) {
    for (int32_t a = -32768; a <= 32767; ++a) {
        const int16_t r = d::barrett_reduce(static_cast<int16_t>(a));
        ASSERT_LE(std::abs(r), 3329 / 2) << a;
        ASSERT_EQ(((r - a) % 3329 + 3329) % 3329, 0) << a;
    }
    std::mt19937 gen(1);
    const int64_t rinv = 169;  // 2^-16 mod q
    ASSERT_EQ((65536 * rinv) % 3329, 1);
    for (int i = 0; i < 100000; ++i) {
        const int32_t a = static_cast<int32_t>(gen() % (2 * 3329 * 32768u)) - 3329 * 32768;
        const int16_t r = d::montgomery_reduce(a);
        ASSERT_LT(std::abs(r), 3329) << a;
        ASSERT_EQ(((r - a * rinv) % 3329 + 3329) % 3329, 0) << a;
    }
}

TEST(Mlkem768Internals, Decode12ReducesAndEncode12IsItsInverse) {
    uint8_t in[d::kPolyBytes];
    for (size_t i = 0; i < sizeof in; ++i) in[i] = static_cast<uint8_t>(i * 37 + 255);
    d::Poly p;
    d::decode12(in, p);
    for (size_t i = 0; i < d::kN; ++i) {
        const size_t j = 3 * (i / 2);
        const uint32_t raw = i % 2 == 0 ? (in[j] | ((in[j + 1] & 15) << 8)) : ((in[j + 1] >> 4) | (in[j + 2] << 4));
        ASSERT_EQ(static_cast<uint32_t>(p.c[i]), raw % 3329) << i;
    }
    uint8_t out[d::kPolyBytes];
    d::encode12(p, out);
    d::Poly back;
    d::decode12(out, back);
    EXPECT_EQ(back.c, p.c);
}

// The NTT, pointwise product and inverse NTT compute the product in
// Z_q[X]/(X^256 + 1), checked against schoolbook multiplication, for every
// backend this processor runs.
TEST(Mlkem768Internals, NttProductEqualsSchoolbook) {
    std::mt19937 gen(3);
    for (const auto* b : {&d::portable_backend(), d::avx2_backend()}) {
        if (b == nullptr) continue;
        SCOPED_TRACE(b->name);
        for (int rep = 0; rep < 5; ++rep) {
            d::PolyVec x, y;
            for (auto& p : x)
                for (auto& c : p.c) c = static_cast<int16_t>(gen() % 3329);
            for (auto& p : y)
                for (auto& c : p.c) c = static_cast<int16_t>(static_cast<int>(gen() % 3329) - 1664);
            std::array<int64_t, 256> want{};
            for (size_t k = 0; k < 3; ++k)
                for (size_t i = 0; i < 256; ++i)
                    for (size_t j = 0; j < 256; ++j) {
                        const int64_t prod = int64_t{x[k].c[i]} * y[k].c[j];
                        if (i + j < 256)
                            want[i + j] += prod;
                        else
                            want[i + j - 256] -= prod;
                    }
            for (auto& p : x) b->ntt(p);
            for (auto& p : y) b->ntt(p);
            d::Poly r;
            b->basemul_acc(r, x, y);
            b->invntt(r);
            d::poly_canonical(r);
            for (size_t i = 0; i < 256; ++i) ASSERT_EQ(r.c[i], ((want[i] % 3329) + 3329) % 3329) << i;
        }
    }
}

TEST(Mlkem768Internals, RejectionSamplingSkipsValuesFromQUp) {
    // 12-bit values 3328, 3329, 0, 4095 packed in 6 bytes, then 1.
    const uint8_t buf[9] = {0x00, 0x1d, 0xd0, 0x00, 0xf0, 0xff, 0x01, 0x00, 0x00};
    int16_t out[4] = {-1, -1, -1, -1};
    EXPECT_EQ(d::rej_uniform(out, 4, buf, sizeof buf), 4u);
    EXPECT_EQ(out[0], 3328);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(out[3], 0);
    int16_t two[2];
    EXPECT_EQ(d::rej_uniform(two, 2, buf, 3), 1u);  // one value in range, the other is q
}

TEST(Mlkem768Internals, CenteredBinomialNoiseFromBits) {
    uint8_t buf[d::kNoiseSeedBytes] = {};
    // Bits are read least significant first, four per coefficient: x = b0 + b1, y = b2 + b3.
    buf[0] = 0b00000011;  // coefficient 0: 2 - 0; coefficient 1: 0 - 0
    buf[1] = 0b11011100;  // coefficient 2: 0 - 2; coefficient 3: 1 - 2
    buf[127] = 0xff;      // coefficients 254, 255: 2 - 2
    d::Poly p;
    d::cbd2(p, buf);
    EXPECT_EQ(p.c[0], 2);
    EXPECT_EQ(p.c[1], 0);
    EXPECT_EQ(p.c[2], -2);
    EXPECT_EQ(p.c[3], -1);
    EXPECT_EQ(p.c[254], 0);
    EXPECT_EQ(p.c[255], 0);
}

// The AVX2 backend, when this processor has it, agrees with the portable one
// step by step and on whole operations.
TEST(Mlkem768Internals, VectorBackendMatchesPortable) {
    const d::Backend* fast = d::avx2_backend();
    if (fast == nullptr) GTEST_SKIP() << "no AVX2 on this processor";
    const d::Backend& slow = d::portable_backend();
    std::mt19937 gen(5);
    uint8_t rho[32];
    for (int rep = 0; rep < 8; ++rep) {
        for (auto& b : rho) b = static_cast<uint8_t>(gen());
        for (bool transposed : {false, true}) {
            d::Matrix a1, a2;
            slow.gen_matrix(a1, rho, transposed);
            fast->gen_matrix(a2, rho, transposed);
            for (size_t i = 0; i < 3; ++i)
                for (size_t j = 0; j < 3; ++j) ASSERT_EQ(a1[i][j].c, a2[i][j].c);
        }
        d::Poly n1[7], n2[7];
        d::Poly* p1[7];
        d::Poly* p2[7];
        for (int i = 0; i < 7; ++i) {
            p1[i] = &n1[i];
            p2[i] = &n2[i];
        }
        const size_t count = 1 + rep % 7;
        slow.sample_noise(p1, count, rho, static_cast<uint8_t>(rep * 40));
        fast->sample_noise(p2, count, rho, static_cast<uint8_t>(rep * 40));
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(n1[i].c, n2[i].c);

        d::Poly x;
        for (auto& c : x.c) c = static_cast<int16_t>(static_cast<int>(gen() % 6657) - 3328);
        d::Poly y = x;
        slow.ntt(x);
        fast->ntt(y);
        d::poly_canonical(x);
        d::poly_canonical(y);
        ASSERT_EQ(x.c, y.c);
        slow.invntt(x);
        fast->invntt(y);
        d::poly_canonical(x);
        d::poly_canonical(y);
        ASSERT_EQ(x.c, y.c);

        Bytes seed(64), m(32);
        for (auto& b : seed) b = static_cast<uint8_t>(gen());
        for (auto& b : m) b = static_cast<uint8_t>(gen());
        EncapsKey ek1, ek2;
        DecapsKey dk1, dk2;
        d::keygen_with(slow, std::span<const uint8_t, 64>(seed.data(), 64), ek1, dk1);
        d::keygen_with(*fast, std::span<const uint8_t, 64>(seed.data(), 64), ek2, dk2);
        ASSERT_EQ(ek1, ek2);
        ASSERT_EQ(dk1, dk2);
        Ciphertext c1, c2;
        SharedSecret s1, s2;
        d::encaps_with(slow, ek1, std::span<const uint8_t, 32>(m.data(), 32), c1, s1);
        d::encaps_with(*fast, ek1, std::span<const uint8_t, 32>(m.data(), 32), c2, s2);
        ASSERT_EQ(c1, c2);
        ASSERT_EQ(s1, s2);
        c1[rep * 100] ^= 4;
        d::decaps_with(slow, dk1, c1, s1);
        d::decaps_with(*fast, dk1, c1, s2);
        ASSERT_EQ(s1, s2);
    }
}

// Encoders of the AVX2 backend against the portable ones on every int16
// input value (they reduce any |x| < 2^15 first), and decoders on random bytes.
TEST(Mlkem768Internals, VectorCodecsMatchPortable) {
    const d::Backend* fast = d::avx2_backend();
    if (fast == nullptr) GTEST_SKIP() << "no AVX2 on this processor";
    const d::Backend& slow = d::portable_backend();
    for (int block = 0; block < 256; ++block) {
        d::Poly p;
        for (size_t i = 0; i < 256; ++i) p.c[i] = static_cast<int16_t>(-32768 + 256 * block + static_cast<int>(i));
        uint8_t o1[384], o2[384];
        slow.encode12(p, o1);
        fast->encode12(p, o2);
        ASSERT_EQ(to_hex(ByteView(o1, 384)), to_hex(ByteView(o2, 384))) << block;
        slow.compress_u(p, o1);
        fast->compress_u(p, o2);
        ASSERT_EQ(to_hex(ByteView(o1, 320)), to_hex(ByteView(o2, 320))) << block;
        slow.compress_v(p, o1);
        fast->compress_v(p, o2);
        ASSERT_EQ(to_hex(ByteView(o1, 128)), to_hex(ByteView(o2, 128))) << block;
        slow.to_message(p, o1);
        fast->to_message(p, o2);
        ASSERT_EQ(to_hex(ByteView(o1, 32)), to_hex(ByteView(o2, 32))) << block;
    }
    std::mt19937 gen(9);
    for (int rep = 0; rep < 200; ++rep) {
        uint8_t in[384];
        for (auto& b : in) b = static_cast<uint8_t>(gen());
        if (rep == 0) std::fill(std::begin(in), std::end(in), 0xff);  // every 12-bit value 4095
        d::Poly p1, p2;
        slow.decode12(in, p1);
        fast->decode12(in, p2);
        ASSERT_EQ(p1.c, p2.c);
        slow.decompress_u(in, p1);
        fast->decompress_u(in, p2);
        ASSERT_EQ(p1.c, p2.c);
        slow.decompress_v(in, p1);
        fast->decompress_v(in, p2);
        ASSERT_EQ(p1.c, p2.c);
        slow.from_message(in, p1);
        fast->from_message(in, p2);
        ASSERT_EQ(p1.c, p2.c);
    }
}

}  // namespace
}  // namespace velmora
