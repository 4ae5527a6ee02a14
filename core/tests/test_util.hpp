// Helpers shared by the core's tests: hex literals and one reader for every
// known-answer vector file kept under core/tests/vectors.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes.hpp"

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
