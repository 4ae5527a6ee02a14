#include "gui/qr_svg.hpp"

#include <qrcodegen.hpp>

#include <array>
#include <limits>
#include <stdexcept>

namespace velmora {

namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

constexpr size_t kModes = 3;
constexpr std::array<QrMode, kModes> kAllModes = {QrMode::Numeric, QrMode::Alphanumeric, QrMode::Byte};
constexpr int kModeIndicatorBits = 4;
constexpr std::string_view kAlphanumericSet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

// Costs in sixths of a bit, so that every mode's cost per character is whole:
// numeric packs 3 digits in 10 bits, alphanumeric 2 characters in 11 bits.
constexpr uint64_t kSixths = 6;
constexpr std::array<uint64_t, kModes> kCharCost = {20, 33, 48};
constexpr uint64_t kUnreachable = std::numeric_limits<uint64_t>::max();

// The version ranges in which each mode's count field keeps one width.
struct VersionGroup {
    int first, last;
};
constexpr std::array<VersionGroup, 3> kVersionGroups = {{{1, 9}, {10, 26}, {27, 40}}};

size_t index_of(QrMode m) { return static_cast<size_t>(m); }

int count_bits(QrMode mode, int version) {
    const int group = version <= 9 ? 0 : version <= 26 ? 1 : 2;
    static constexpr int kBits[kModes][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
    return kBits[index_of(mode)][group];
}

bool fits_mode(char c, QrMode mode) {
    switch (mode) {
        case QrMode::Numeric: return c >= '0' && c <= '9';
        case QrMode::Alphanumeric: return kAlphanumericSet.find(c) != std::string_view::npos;
        case QrMode::Byte: return true;
    }
    return false;
}

uint64_t header_cost(QrMode mode, int version) {
    return static_cast<uint64_t>(kModeIndicatorBits + count_bits(mode, version)) * kSixths;
}

// A run ends on a whole bit: its partial group of digits or letters is
// written in fewer bits, never in a fraction of one.
uint64_t round_up_to_bit(uint64_t sixths) { return (sixths + kSixths - 1) / kSixths * kSixths; }

size_t data_bits(QrMode mode, size_t length) {
    switch (mode) {
        case QrMode::Numeric: return length / 3 * 10 + (length % 3 == 0 ? 0 : length % 3 == 1 ? 4 : 7);
        case QrMode::Alphanumeric: return length / 2 * 11 + (length % 2) * 6;
        case QrMode::Byte: return length * 8;
    }
    return 0;
}

QrSegment make_segment(std::string_view text, const QrRun& run) {
    const std::string part(text.substr(run.begin, run.length));
    switch (run.mode) {
        case QrMode::Numeric: return QrSegment::makeNumeric(part.c_str());
        case QrMode::Alphanumeric: return QrSegment::makeAlphanumeric(part.c_str());
        case QrMode::Byte: break;
    }
    return QrSegment::makeBytes(std::vector<uint8_t>(part.begin(), part.end()));
}

}  // namespace

std::vector<QrRun> qr_optimal_runs(std::string_view text, int version) {
    const size_t n = text.size();
    if (n == 0) return {};
    // cost[m]: the cheapest encoding of the text so far whose last run is in
    // mode m, its last run not yet rounded up to a whole bit. Rounding is
    // monotonic, so the cheapest unrounded prefix stays the cheapest rounded one.
    // came_from[i][m]: the mode of the run before character i when character
    // i is in mode m (m itself when the run goes on).
    std::array<uint64_t, kModes> cost;
    cost.fill(kUnreachable);
    std::vector<std::array<uint8_t, kModes>> came_from(n);
    for (size_t i = 0; i < n; ++i) {
        std::array<uint64_t, kModes> next;
        next.fill(kUnreachable);
        for (QrMode mode : kAllModes) {
            const size_t m = index_of(mode);
            if (!fits_mode(text[i], mode)) continue;
            if (i == 0) {
                next[m] = header_cost(mode, version) + kCharCost[m];
                came_from[i][m] = static_cast<uint8_t>(m);
                continue;
            }
            if (cost[m] != kUnreachable) {
                next[m] = cost[m] + kCharCost[m];
                came_from[i][m] = static_cast<uint8_t>(m);
            }
            for (size_t p = 0; p < kModes; ++p) {
                if (p == m || cost[p] == kUnreachable) continue;
                const uint64_t switched = round_up_to_bit(cost[p]) + header_cost(mode, version) + kCharCost[m];
                // Ties keep the run going: fewer runs for the same bits.
                if (switched < next[m]) {
                    next[m] = switched;
                    came_from[i][m] = static_cast<uint8_t>(p);
                }
            }
        }
        cost = next;
    }

    // Byte mode takes every character, so it is always reachable.
    size_t last = index_of(QrMode::Byte);
    for (size_t m = 0; m < kModes; ++m)
        if (cost[m] != kUnreachable && round_up_to_bit(cost[m]) < round_up_to_bit(cost[last])) last = m;

    std::vector<QrRun> reversed;
    size_t end = n;
    size_t mode = last;
    for (size_t i = n; i-- > 0;) {
        const size_t before = came_from[i][mode];
        if (i == 0 || before != mode) {
            reversed.push_back(QrRun{kAllModes[mode], i, end - i});
            end = i;
            mode = before;
        }
    }
    return std::vector<QrRun>(reversed.rbegin(), reversed.rend());
}

size_t qr_runs_bit_length(const std::vector<QrRun>& runs, int version) {
    size_t bits = 0;
    for (const QrRun& run : runs)
        bits += static_cast<size_t>(kModeIndicatorBits + count_bits(run.mode, version)) + data_bits(run.mode, run.length);
    return bits;
}

std::optional<QrModules> qr_encode_text(std::string_view text) {
    // The count fields change width between the groups, and with them the
    // best split: each group gets its own, and the first that fits holds the
    // smallest symbol.
    for (const VersionGroup& group : kVersionGroups) {
        std::vector<QrSegment> segments;
        for (const QrRun& run : qr_optimal_runs(text, group.first)) segments.push_back(make_segment(text, run));
        try {
            // Level L, never raised: a raised level is another symbol.
            const QrCode code = QrCode::encodeSegments(segments, QrCode::Ecc::LOW, group.first, group.last, -1, false);
            QrModules modules;
            modules.size = code.getSize();
            modules.dark.resize(static_cast<size_t>(modules.size) * static_cast<size_t>(modules.size));
            for (int y = 0; y < modules.size; ++y)
                for (int x = 0; x < modules.size; ++x)
                    modules.dark[static_cast<size_t>(y) * static_cast<size_t>(modules.size) + x] = code.getModule(x, y);
            return modules;
        } catch (const std::length_error&) {
            // Too long for this group's versions (qrcodegen::data_too_long).
        }
    }
    return std::nullopt;
}

int qr_module_pixels(int size) {
    const int side = size + 2 * kQrQuietZone;
    const int pixels = (kQrMinImageSide + side - 1) / side;
    return pixels < 1 ? 1 : pixels;
}

std::string qr_svg(const QrModules& modules) {
    const int unit = qr_module_pixels(modules.size);
    const std::string side = std::to_string((modules.size + 2 * kQrQuietZone) * unit);
    const std::string u = std::to_string(unit);
    std::string svg;
    svg.reserve(400 + modules.dark.size() * 24);
    svg += R"(<?xml version="1.0" standalone="yes"?>)";
    svg += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + side + R"(" height=")" + side +
           R"(" viewBox="0 0 )" + side + " " + side + R"(" shape-rendering="crispEdges">)";
    svg += R"(<rect x="0" y="0" width=")" + side + R"(" height=")" + side + R"(" fill=")" +
           std::string(kQrLightColour) + R"("/>)";
    svg += R"(<path fill=")" + std::string(kQrDarkColour) + R"(" d=")";
    for (int y = 0; y < modules.size; ++y) {
        for (int x = 0; x < modules.size; ++x) {
            if (!modules.at(x, y)) continue;
            const std::string left = std::to_string((x + kQrQuietZone) * unit);
            const std::string top = std::to_string((y + kQrQuietZone) * unit);
            svg += "M" + left + " " + top + "h" + u + "v" + u + "H" + left + "V" + top;
        }
    }
    svg += R"("/></svg>)";
    return svg;
}

}  // namespace velmora
