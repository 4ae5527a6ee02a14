// ML-KEM-768, portable form against AVX2 form, on keys and ciphertexts of
// any content. The two must agree byte for byte everywhere. On top:
//  - a generated key pair decapsulates its own encapsulation to the same key;
//  - a ciphertext changed in any way decapsulates to the implicit-rejection
//    key J(z || c) = SHAKE256(z || c)[0..32];
//  - an encapsulation key with unreduced coefficients behaves exactly like its
//    reduced form.
// Without AVX2 on the machine each form is compared with itself, and only the
// other properties bite.
//
// Input: u8 mode, then
//   0: keygen seed (64), m (32), a change to the ciphertext (see tamper())
//   1: encapsulation key (1184), m (32)
//   2: decapsulation key (2400), ciphertext (1088)
// Missing bytes read as zero.
#include <cstdio>

#include "fuzz_util.hpp"
#include "keccak.hpp"
#include "mlkem768.hpp"
#include "mlkem768_internal.hpp"

namespace velmora::fuzz {
namespace {

using namespace mlkem768;
using namespace mlkem768::detail;

enum class Mode : uint8_t { Generated = 0, AnyEncapsKey = 1, AnyDecapsKey = 2 };
constexpr uint8_t kModes = 3;
constexpr size_t kZOffset = kDecapsKeySize - 32;

const Backend& portable() { return portable_backend(); }

const Backend& vector() {
    static const Backend& b = [&]() -> const Backend& {
        if (avx2_backend() != nullptr) return *avx2_backend();
        std::fprintf(stderr, "no AVX2 here: the portable form is compared with itself\n");
        return portable_backend();
    }();
    return b;
}

struct Encapsulation {
    Ciphertext ct;
    SharedSecret ss;
};

Encapsulation encaps_both(const EncapsKey& ek, const std::array<uint8_t, kEncapsSeedSize>& m) {
    Encapsulation a, b;
    encaps_with(portable(), ek, m, a.ct, a.ss);
    encaps_with(vector(), ek, m, b.ct, b.ss);
    FUZZ_CHECK(a.ct == b.ct);
    FUZZ_CHECK(a.ss == b.ss);
    return a;
}

SharedSecret decaps_both(const DecapsKey& dk, const Ciphertext& ct) {
    SharedSecret a, b;
    decaps_with(portable(), dk, ct, a);
    decaps_with(vector(), dk, ct, b);
    FUZZ_CHECK(a == b);
    return a;
}

SharedSecret implicit_rejection_key(const DecapsKey& dk, const Ciphertext& ct) {
    SharedSecret j;
    keccak::shake256({std::span<const uint8_t>(dk.data() + kZOffset, 32), std::span<const uint8_t>(ct)}, j);
    return j;
}

void generated(Input& in) {
    const auto seed = in.array<kKeygenSeedSize>();
    const auto m = in.array<kEncapsSeedSize>();
    EncapsKey ek, ek2;
    DecapsKey dk, dk2;
    keygen_with(portable(), seed, ek, dk);
    keygen_with(vector(), seed, ek2, dk2);
    FUZZ_CHECK(ek == ek2);
    FUZZ_CHECK(dk == dk2);

    const Encapsulation e = encaps_both(ek, m);
    FUZZ_CHECK(decaps_both(dk, e.ct) == e.ss);

    Bytes changed(e.ct.begin(), e.ct.end());
    tamper(in, changed);
    changed.resize(kCiphertextSize);
    Ciphertext ct;
    std::copy(changed.begin(), changed.end(), ct.begin());
    const SharedSecret ss = decaps_both(dk, ct);
    if (ct == e.ct)
        FUZZ_CHECK(ss == e.ss);
    else
        FUZZ_CHECK(ss == implicit_rejection_key(dk, ct));
}

void any_encaps_key(Input& in) {
    const auto ek = in.array<kEncapsKeySize>();
    const auto m = in.array<kEncapsSeedSize>();
    const Encapsulation e = encaps_both(ek, m);

    // The same key with every coefficient reduced mod q.
    EncapsKey reduced = ek;
    for (size_t i = 0; i < kK; ++i) {
        Poly p;
        decode12(ek.data() + i * kPolyBytes, p);
        encode12(p, reduced.data() + i * kPolyBytes);
    }
    const Encapsulation r = encaps_both(reduced, m);
    FUZZ_CHECK(r.ct == e.ct);
    FUZZ_CHECK(r.ss == e.ss);
}

void any_decaps_key(Input& in) {
    const auto dk = in.array<kDecapsKeySize>();
    const auto ct = in.array<kCiphertextSize>();
    (void)decaps_both(dk, ct);
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    ByteWriter honest;
    honest.u8(static_cast<uint8_t>(Mode::Generated)).bytes(Bytes(64, 0x01)).bytes(Bytes(32, 0x02));
    write_no_tamper(honest);
    out.push_back({"generated_honest", honest.take()});

    ByteWriter flipped;
    flipped.u8(static_cast<uint8_t>(Mode::Generated)).bytes(Bytes(64, 0x03)).bytes(Bytes(32, 0x04));
    write_xor(flipped, 1087, 0x80);
    out.push_back({"generated_last_ct_bit", flipped.take()});

    // A real key with its first coefficient pushed above q (0xFFF).
    EncapsKey ek;
    DecapsKey dk;
    keygen(std::array<uint8_t, kKeygenSeedSize>{5}, ek, dk);
    EncapsKey unreduced = ek;
    unreduced[0] = 0xFF;
    unreduced[1] |= 0x0F;
    ByteWriter any_ek;
    any_ek.u8(static_cast<uint8_t>(Mode::AnyEncapsKey)).bytes(unreduced).bytes(Bytes(32, 0x06));
    out.push_back({"encaps_key_unreduced", any_ek.take()});

    Ciphertext ct;
    SharedSecret ss;
    encaps(ek, std::array<uint8_t, kEncapsSeedSize>{7}, ct, ss);
    ByteWriter any_dk;
    any_dk.u8(static_cast<uint8_t>(Mode::AnyDecapsKey)).bytes(dk).bytes(ct);
    out.push_back({"decaps_real_pair", any_dk.take()});
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (static_cast<Mode>(in.u8() % kModes)) {
        case Mode::Generated: generated(in); break;
        case Mode::AnyEncapsKey: any_encaps_key(in); break;
        case Mode::AnyDecapsKey: any_decaps_key(in); break;
    }
    return 0;
}
