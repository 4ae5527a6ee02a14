// Invite QR codes: the cheapest split into numeric, alphanumeric and byte
// segments (checked against every possible split of short texts), the
// smallest symbol at level L and never a raised level, the capacity limits,
// the module size rule, the exact SVG document, and symbols that a real
// renderer and a real scanner turn back into the text.
#include <gtest/gtest.h>

#include <qrcodegen.hpp>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "gui/qr_svg.hpp"
#include "test_env.hpp"

namespace velmora {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

bool fits(char c, QrMode mode) {
    static const std::string alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
    switch (mode) {
        case QrMode::Numeric: return c >= '0' && c <= '9';
        case QrMode::Alphanumeric: return alnum.find(c) != std::string::npos;
        case QrMode::Byte: return true;
    }
    return false;
}

// The runs made by giving each character its own mode, merging neighbours.
std::vector<QrRun> runs_of(const std::vector<QrMode>& modes) {
    std::vector<QrRun> runs;
    for (size_t i = 0; i < modes.size(); ++i) {
        if (!runs.empty() && runs.back().mode == modes[i])
            ++runs.back().length;
        else
            runs.push_back(QrRun{modes[i], i, 1});
    }
    return runs;
}

// The fewest bits of any split, by trying every mode for every character.
size_t brute_force_bits(const std::string& text, int version) {
    size_t best = SIZE_MAX;
    std::vector<QrMode> modes(text.size(), QrMode::Numeric);
    const auto next = [&]() {
        for (size_t i = 0; i < modes.size(); ++i) {
            if (modes[i] != QrMode::Byte) {
                modes[i] = static_cast<QrMode>(static_cast<int>(modes[i]) + 1);
                return true;
            }
            modes[i] = QrMode::Numeric;
        }
        return false;
    };
    do {
        bool allowed = true;
        for (size_t i = 0; i < text.size() && allowed; ++i) allowed = fits(text[i], modes[i]);
        if (allowed) best = std::min(best, qr_runs_bit_length(runs_of(modes), version));
    } while (next());
    return best;
}

QrModules modules_of(const QrCode& code) {
    QrModules m;
    m.size = code.getSize();
    for (int y = 0; y < m.size; ++y)
        for (int x = 0; x < m.size; ++x) m.dark.push_back(code.getModule(x, y));
    return m;
}

std::string random_hex(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(digits[rng() % 16]);
    return s;
}

TEST(QrRuns, CheapestSplitEqualsTheBestOfEverySplit) {
    std::mt19937 rng(7);
    const std::string alphabet = "0123456789AZ:az";
    for (int round = 0; round < 150; ++round) {
        std::string text;
        const size_t n = 1 + rng() % 8;
        for (size_t i = 0; i < n; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
        for (const int version : {1, 10, 27}) {
            const std::vector<QrRun> runs = qr_optimal_runs(text, version);
            // The runs cover the text in order, each in a mode its characters fit.
            size_t at = 0;
            for (size_t r = 0; r < runs.size(); ++r) {
                EXPECT_EQ(runs[r].begin, at) << text;
                EXPECT_GT(runs[r].length, 0u) << text;
                if (r > 0) {
                    EXPECT_NE(runs[r].mode, runs[r - 1].mode) << text;
                }
                for (size_t i = 0; i < runs[r].length; ++i) EXPECT_TRUE(fits(text[at + i], runs[r].mode)) << text;
                at += runs[r].length;
            }
            EXPECT_EQ(at, text.size()) << text;
            EXPECT_EQ(qr_runs_bit_length(runs, version), brute_force_bits(text, version))
                << text << " at version " << version;
        }
    }
}

TEST(QrRuns, NamedSplits) {
    using M = QrMode;
    const struct {
        const char* name;
        std::string text;
        int version;
        std::vector<QrRun> runs;
    } cases[] = {
        {"empty", "", 1, {}},
        {"digits", "0123456789", 1, {{M::Numeric, 0, 10}}},
        {"upper-case hex", "DEADBEEF01", 1, {{M::Alphanumeric, 0, 10}}},
        {"lower-case hex", "deadbeef01", 1, {{M::Byte, 0, 10}}},
        // A few digits among letters do not pay for a segment of their own...
        {"short digit run stays in bytes", "ab1234cd", 1, {{M::Byte, 0, 8}}},
        // ...a long run does.
        {"long digit run", "ab" + std::string(20, '7') + "cd", 1,
         {{M::Byte, 0, 2}, {M::Numeric, 2, 20}, {M::Byte, 22, 2}}},
        // The wider count fields of large symbols make a switch dearer.
        {"seven digits at version 27", "ab" + std::string(7, '7') + "cd", 27, {{M::Byte, 0, 11}}},
        {"seven digits at version 1", "ab" + std::string(7, '7') + "cd", 1,
         {{M::Byte, 0, 2}, {M::Numeric, 2, 7}, {M::Byte, 9, 2}}},
        {"alphanumeric between bytes", "a" + std::string(30, 'Z') + "b", 1,
         {{M::Byte, 0, 1}, {M::Alphanumeric, 1, 30}, {M::Byte, 31, 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(qr_optimal_runs(c.text, c.version), c.runs) << c.name;
}

TEST(QrEncode, SplittingGivesASmallerSymbolThanOneModeForTheWholeText) {
    const std::string text = std::string(100, '0') + "abc";
    const auto ours = qr_encode_text(text);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->size, 29);  // version 3
    const QrCode one_mode = QrCode::encodeSegments(QrSegment::makeSegments(text.c_str()), QrCode::Ecc::LOW, 1, 40,
                                                   -1, false);
    EXPECT_EQ(one_mode.getSize(), 37);  // version 5
}

TEST(QrEncode, LevelLIsNeverRaised) {
    // "00" fits version 1 even at level H, so a raised level would be taken.
    const auto ours = qr_encode_text("00");
    ASSERT_TRUE(ours);
    const std::vector<QrSegment> segs = {QrSegment::makeNumeric("00")};
    EXPECT_EQ(ours->dark, modules_of(QrCode::encodeSegments(segs, QrCode::Ecc::LOW, 1, 40, -1, false)).dark);
    EXPECT_NE(ours->dark, modules_of(QrCode::encodeSegments(segs, QrCode::Ecc::LOW)).dark);
}

TEST(QrEncode, LargestTextsThatFitAtLevelL) {
    const struct {
        const char* name;
        std::string text;
        bool fits;
    } cases[] = {
        {"2953 bytes", std::string(2953, 'a'), true},
        {"2954 bytes", std::string(2954, 'a'), false},
        {"4296 alphanumeric", std::string(4296, 'A'), true},
        {"4297 alphanumeric", std::string(4297, 'A'), false},
        {"7089 digits", std::string(7089, '1'), true},
        {"7090 digits", std::string(7090, '1'), false},
        {"8192 lower-case hex", random_hex(8192, 1), false},
    };
    for (const auto& c : cases) {
        const auto symbol = qr_encode_text(c.text);
        EXPECT_EQ(symbol.has_value(), c.fits) << c.name;
        if (symbol) {
            EXPECT_EQ(symbol->size, 177) << c.name;
        }
    }
}

TEST(QrEncode, CaseOfTheHexChangesTheSymbol) {
    const std::string lower = random_hex(64, 2);
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(lower, upper);
    EXPECT_NE(qr_encode_text(lower)->dark, qr_encode_text(upper)->dark);
}

TEST(QrSvg, ModuleSizeIsTheSmallestThatReaches260Pixels) {
    const struct {
        int size, pixels;
    } cases[] = {
        {21, 9},    // 29 * 9 = 261
        {25, 8},    // 33 * 8 = 264
        {122, 2},   // 130 * 2 = 260 exactly
        {123, 2},   // 131 * 2 = 262
        {169, 2},   // 177 * 2 = 354: the invite's symbol
        {177, 2},
        {252, 1},   // 260 * 1
        {300, 1},   // never below one pixel
    };
    for (const auto& c : cases) EXPECT_EQ(qr_module_pixels(c.size), c.pixels) << c.size;
}

TEST(QrSvg, DocumentIsExact) {
    // A two-module symbol with its diagonal dark: 2 + 8 modules of 26 pixels.
    const QrModules m{2, {true, false, false, true}};
    EXPECT_EQ(qr_svg(m),
              R"(<?xml version="1.0" standalone="yes"?>)"
              R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="260" height="260")"
              R"( viewBox="0 0 260 260" shape-rendering="crispEdges">)"
              R"(<rect x="0" y="0" width="260" height="260" fill="#FFFFFF"/>)"
              R"(<path fill="#1A2E25" d="M104 104h26v26H104V104M130 130h26v26H130V130"/></svg>)");
    // All light: an empty path.
    EXPECT_NE(qr_svg(QrModules{1, {false}}).find(R"(<path fill="#1A2E25" d=""/>)"), std::string::npos);
}

// Renders the SVG with rsvg-convert and reads it back with zbarimg, as a
// phone would from the screen. Both tools are part of the set-up: a missing
// one fails the test.
std::string scan(const std::string& svg, const std::string& dir) {
    const std::string svg_path = dir + "/qr.svg", png_path = dir + "/qr.png", out_path = dir + "/qr.txt";
    std::ofstream(svg_path) << svg;
    const std::string render = "rsvg-convert -o " + png_path + " " + svg_path;
    EXPECT_EQ(std::system(render.c_str()), 0) << "rsvg-convert failed or is missing (scripts/install-deps installs it)";
    const std::string decode = "zbarimg --raw -q " + png_path + " > " + out_path;
    EXPECT_EQ(std::system(decode.c_str()), 0) << "zbarimg failed or is missing (scripts/install-deps installs it)";
    std::ifstream in(out_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(QrSvg, RenderedSymbolScansBackToTheText) {
    const test::TempDir dir;
    std::string upper = random_hex(2688, 4);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> texts = {
        random_hex(2688, 3),  // an invite's length
        upper,
        "0123456789",
        "ab" + std::string(40, '5') + "CDEF" + std::string(30, '9') + "fe",
    };
    for (const std::string& text : texts) {
        const auto symbol = qr_encode_text(text);
        ASSERT_TRUE(symbol);
        EXPECT_EQ(scan(qr_svg(*symbol), dir.path), text) << text.substr(0, 16);
    }
}

}  // namespace
}  // namespace velmora
