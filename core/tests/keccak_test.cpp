/*
 * Checks the Keccak-based hashes against known-answer vector files and against each other. A
 * parameterised test sends each file's messages through run_fixed, which picks a one-shot function
 * by name. The other tests compare the incremental Sponge objects with whole-input results:
 * absorbing in chunks, squeezing in uneven pieces, and calling reset(). They also check the
 * multi-part one-shot forms, and check the four-way permutation against four single permutations.
 * Each vector case reports its file and line through SCOPED_TRACE, so a failing case can be found
 * in its file.
 */
#include "keccak.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace velmora {
namespace {

using test::read_vectors;

// Maps a function name to a one-shot call. The SHAKE branches fill exactly out_len bytes. The SHA3
// branches replace out with the fixed-size digest, so out_len matters only for SHAKE. Any name
// other than the first three runs SHAKE256.
Bytes run_fixed(const std::string& fn, ByteView msg, size_t out_len) {
    Bytes out(out_len);
    if (fn == "sha3_256") {
        auto d = keccak::sha3_256(msg);
        out.assign(d.begin(), d.end());
    } else if (fn == "sha3_512") {
        auto d = keccak::sha3_512(msg);
        out.assign(d.begin(), d.end());
    } else if (fn == "shake128") {
        keccak::shake128(msg, out);
    } else {
        keccak::shake256(msg, out);
    }
    return out;
}

// file names a vector file for read_vectors; fn is the name that run_fixed dispatches on.
struct HashFile {
    const char* file;
    const char* fn;
};

class KeccakNistTest : public ::testing::TestWithParam<HashFile> {};

TEST_P(KeccakNistTest, MatchesEveryVector) {
    const auto& p = GetParam();
    for (const auto& c : read_vectors(p.file)) {
        SCOPED_TRACE(std::string(p.file) + ":" + std::to_string(c.line));
        Bytes msg = c.bytes("msg");
        // lenbits must equal eight times the decoded message length. A vector that does not match
        // stops this file instead of being hashed at the wrong length.
        ASSERT_EQ(msg.size() * 8, static_cast<size_t>(c.num("lenbits")));
        Bytes want = c.bytes("digest");
        // The output length comes from the expected digest. Comparing hex strings makes a mismatch
        // print readable values.
        EXPECT_EQ(to_hex(run_fixed(p.fn, msg, want.size())), to_hex(want));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, KeccakNistTest,
                         ::testing::Values(HashFile{"sha3_256_nist_shortmsg.txt", "sha3_256"},
                                           HashFile{"sha3_256_nist_longmsg.txt", "sha3_256"},
                                           HashFile{"sha3_512_nist_shortmsg.txt", "sha3_512"},
                                           HashFile{"shake128_nist_shortmsg.txt", "shake128"},
                                           HashFile{"shake256_nist_shortmsg.txt", "shake256"}));

// Variable-length outputs, including ones longer than a block, read both in one
// squeeze and in small uneven pieces that cross block boundaries.
TEST(KeccakTest, ShakeVariableOutputInOneAndManySqueezes) {
    for (const char* fn : {"shake128", "shake256"}) {
        const std::string file = std::string(fn) + "_nist_varout.txt";
        for (const auto& c : read_vectors(file)) {
            SCOPED_TRACE(file + ":" + std::to_string(c.line));
            Bytes msg = c.bytes("msg");
            Bytes want = c.bytes("output");
            // The output length is taken from the expected output, so outbits must agree with it
            // before anything is squeezed.
            ASSERT_EQ(want.size() * 8, static_cast<size_t>(c.num("outbits")));
            EXPECT_EQ(to_hex(run_fixed(fn, msg, want.size())), to_hex(want));

            keccak::Shake128 x128;
            keccak::Shake256 x256;
            // Both sponges are built and one is chosen through the base reference, so the same
            // piece-wise squeeze loop runs for either variant.
            keccak::Sponge& x = std::string(fn) == "shake128" ? static_cast<keccak::Sponge&>(x128)
                                                                : static_cast<keccak::Sponge&>(x256);
            x.absorb(msg);
            Bytes got(want.size());
            size_t pos = 0, step = 1;
            while (pos < got.size()) {
                // The last piece is cut short so the total never runs past the buffer.
                size_t n = std::min(step, got.size() - pos);
                x.squeeze(std::span<uint8_t>(got).subspan(pos, n));
                pos += n;
                // Piece sizes stay within 1..29. Starting at 1 they run 1, 4, 13, 12, 8, 25, 18,
                // 26, and so on, so squeezes start and end at varied offsets within a block.
                step = step * 3 % 29 + 1;
            }
            EXPECT_EQ(to_hex(got), to_hex(want));
        }
    }
}

// Absorbing in pieces of any size gives what absorbing at once gives; the
// long SHA3-256 vectors cover many blocks.
TEST(KeccakTest, ChunkedAbsorbEqualsWhole) {
    const auto cases = read_vectors("sha3_256_nist_longmsg.txt");
    // 135, 136 and 137 sit one below, at and one above the 136-byte SHA3-256 rate, so pieces end
    // just before, on and just after a block boundary. 1 and 500 cover tiny pieces and pieces that
    // span several blocks.
    for (size_t chunk : {1, 3, 8, 13, 135, 136, 137, 500}) {
        for (const auto& c : cases) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + " line " + std::to_string(c.line));
            Bytes msg = c.bytes("msg");
            keccak::Sha3_256 h;
            for (size_t pos = 0; pos < msg.size(); pos += chunk)
                h.absorb(ByteView(msg).subspan(pos, std::min(chunk, msg.size() - pos)));
            auto d = h.finish();
            // The digest field is compared as hex text directly, with no decoding.
            EXPECT_EQ(to_hex(d), c.str("digest"));
        }
    }
}

// A long SHAKE128 stream read in pieces equals the same stream read at once,
// and reset() really returns to the empty state.
TEST(KeccakTest, LongStreamAndReset) {
    Bytes whole(5000);
    keccak::shake128({}, whole);
    // A fixed known answer for the first 16 bytes anchors the whole 5000-byte buffer before it
    // serves as the reference.
    EXPECT_EQ(to_hex(ByteView(whole).first(16)), "7f9c2ba4e88f827d616045507605853e");
    keccak::Shake128 x;
    x.absorb(test::hex("00ff"));
    Bytes junk(10);
    // Absorbing and squeezing first leaves state that reset() must clear completely; any leftover
    // state would make pieces differ from whole.
    x.squeeze(junk);
    x.reset();
    Bytes pieces(whole.size());
    // Each 201-byte piece is one 168-byte SHAKE128 block plus 33, so successive pieces start at
    // shifting offsets and cross block boundaries. The last piece is cut to the 176 bytes left,
    // since 24 × 201 = 4824.
    for (size_t pos = 0; pos < pieces.size(); pos += 168 + 33)
        x.squeeze(std::span<uint8_t>(pieces).subspan(pos, std::min<size_t>(168 + 33, pieces.size() - pos)));
    EXPECT_EQ(pieces, whole);
    // The multi-part one-shot forms hash the concatenation.
    Bytes ab = test::hex("0102030405");
    EXPECT_EQ(keccak::sha3_256({ByteView(ab).first(2), ByteView(ab).subspan(2)}), keccak::sha3_256(ab));
    EXPECT_EQ(keccak::sha3_512({ByteView(ab).first(4), ByteView(ab).subspan(4)}), keccak::sha3_512(ab));
    Bytes o1(40), o2(40);
    keccak::shake256({ByteView(ab).first(1), ByteView(ab).subspan(1)}, o1);
    keccak::shake256(ab, o2);
    EXPECT_EQ(o1, o2);
}

// The four-way permutation (vector unit when present) equals four single ones.
TEST(KeccakTest, FourWayPermutationEqualsSingle) {
    keccak::State4 s4;
    std::array<keccak::State, 4> singles;
    // Lane i of instance j gets the same value in both layouts: State4 is indexed [lane][instance]
    // and State is indexed [lane]. Every value is distinct, so a swapped lane or instance shows up
    // as a mismatch.
    for (size_t i = 0; i < keccak::kLanes; ++i)
        for (size_t j = 0; j < 4; ++j) {
            uint64_t v = 0x9e3779b97f4a7c15ULL * (i * 4 + j + 1);
            s4[i][j] = v;
            singles[j][i] = v;
        }
    keccak::State4 portable = s4;
    // Three permutations each, so differences that only appear once the state feeds back into
    // itself are caught too.
    for (int rep = 0; rep < 3; ++rep) {
        keccak::permute_x4(s4);
        keccak::permute_x4_portable(portable);
        for (auto& s : singles) keccak::permute(s);
    }
    for (size_t i = 0; i < keccak::kLanes; ++i)
        for (size_t j = 0; j < 4; ++j) {
            EXPECT_EQ(s4[i][j], singles[j][i]) << i << "," << j;
            EXPECT_EQ(portable[i][j], singles[j][i]) << i << "," << j;
        }
}

}  // namespace
}  // namespace velmora
