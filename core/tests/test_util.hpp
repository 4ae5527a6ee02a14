// Helpers shared by the core's tests: hex literals and one reader for every
// known-answer vector file kept under core/tests/vectors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "crypto.hpp"

namespace velmora::test {

inline Bytes hex(std::string_view h) {
    if (h == "-") return {};
    auto v = from_hex(h);
    if (!v) throw std::invalid_argument("bad hex in test: " + std::string(h));
    return *v;
}

template <size_t N>
std::array<uint8_t, N> hex_array(std::string_view h) {
    Bytes b = hex(h);
    if (b.size() != N) throw std::invalid_argument("wrong length in test hex");
    std::array<uint8_t, N> out;
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// Bytes start, start+1, ... (n of them), as in the notation 00..1f.
inline Bytes seq(uint8_t start, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
    return b;
}

inline Bytes B(ByteView v) { return Bytes(v.begin(), v.end()); }

inline bool all_zero(ByteView v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

// Hands out the given random draws in order and fails the test when a draw
// of another size is asked for, so the order and sizes of draws are checked too.
class ScriptedRandom {
public:
    explicit ScriptedRandom(std::deque<Bytes> draws)
        : draws_(std::move(draws)), guard_([this](std::span<uint8_t> out) { next(out); }) {}
    ~ScriptedRandom() { EXPECT_TRUE(draws_.empty()) << draws_.size() << " scripted draws left unused"; }

private:
    void next(std::span<uint8_t> out) {
        ASSERT_FALSE(draws_.empty()) << "unexpected random draw of " << out.size() << " bytes";
        const Bytes d = draws_.front();
        draws_.pop_front();
        ASSERT_EQ(d.size(), out.size()) << "random draw of unexpected size";
        std::copy(d.begin(), d.end(), out.begin());
    }
    std::deque<Bytes> draws_;
    ScopedRandomOverride guard_;
};

// N bytes of one value, as in the notation 11*32.
template <size_t N = 32>
std::array<uint8_t, N> filled(uint8_t b) {
    std::array<uint8_t, N> a;
    a.fill(b);
    return a;
}

// Identity keys of small order, each with a signature made without any
// secret that the plain cofactorless check accepts: under the neutral point
// (either encoding) for every message, under the all-zero key (order 4) for
// about one message in four, so a test varies a free byte until it passes.
struct SmallOrderForgery {
    std::string name;
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 64> signature;
};

inline std::vector<SmallOrderForgery> small_order_forgeries() {
    // R = the neutral point, S = 0.
    const auto neutral_r_zero_s = hex_array<64>(
        "0100000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000");
    return {
        {"all-zero key and signature", std::array<uint8_t, 32>{}, std::array<uint8_t, 64>{}},
        {"neutral point", hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000"),
         neutral_r_zero_s},
        {"neutral point, y = p + 1",
         hex_array<32>("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), neutral_r_zero_s},
    };
}

inline std::string vector_path(const std::string& name) {
    return std::string(VELMORA_VECTORS_DIR) + "/" + name;
}

// One case of a vector file: its fields by name, as given by the file's
// "# fields: ..." line. Byte strings stay hex; "-" is the empty string.
struct VectorCase {
    size_t line = 0;
    std::map<std::string, std::string> fields;

    const std::string& str(const std::string& name) const {
        auto it = fields.find(name);
        if (it == fields.end()) throw std::out_of_range("no field " + name);
        return it->second;
    }
    Bytes bytes(const std::string& name) const { return hex(str(name)); }
    long long num(const std::string& name) const { return std::stoll(str(name)); }
};

// Reads every case of a vector file in the common one-case-per-line format.
inline std::vector<VectorCase> read_vectors(const std::string& name) {
    std::ifstream in(vector_path(name));
    if (!in) throw std::runtime_error("cannot open vector file " + name);
    std::vector<std::string> names;
    std::vector<VectorCase> cases;
    std::string line;
    size_t lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (line.empty()) continue;
        if (line[0] == '#') {
            const std::string tag = "# fields:";
            if (line.rfind(tag, 0) == 0) {
                std::istringstream fs(line.substr(tag.size()));
                names.clear();
                for (std::string n; fs >> n;) names.push_back(n);
            }
            continue;
        }
        std::istringstream ls(line);
        VectorCase c;
        c.line = lineno;
        std::vector<std::string> vals;
        for (std::string v; ls >> v;) vals.push_back(v);
        if (vals.size() != names.size())
            throw std::runtime_error(name + ":" + std::to_string(lineno) + ": field count mismatch");
        for (size_t i = 0; i < names.size(); ++i) c.fields[names[i]] = vals[i];
        cases.push_back(std::move(c));
    }
    if (cases.empty()) throw std::runtime_error("no cases in " + name);
    return cases;
}

}  // namespace velmora::test
