// QR symbols of invites for the browser: the text split into the cheapest run
// of numeric, alphanumeric and byte segments, the smallest symbol at error
// correction level L that holds it (never a higher level: that would change
// the symbol a scanner sees), and the symbol drawn as a standalone SVG image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr int kQrQuietZone = 4;          // modules of light border on each side
inline constexpr int kQrMinImageSide = 260;      // pixels; the image is the next multiple of its module count
inline constexpr std::string_view kQrDarkColour = "#1A2E25";
inline constexpr std::string_view kQrLightColour = "#FFFFFF";

enum class QrMode : uint8_t { Numeric, Alphanumeric, Byte };

struct QrRun {
    QrMode mode = QrMode::Byte;
    size_t begin = 0;  // byte offsets into the text
    size_t length = 0;

    bool operator==(const QrRun&) const = default;
};

// The split of `text` into segments whose encoding at `version` (1 to 40:
// the character-count fields grow at versions 10 and 27) takes the fewest
// bits: each segment costs its 4-bit mode indicator, its count field and
// its data. Adjacent runs always differ in mode. Empty text gives no runs.
std::vector<QrRun> qr_optimal_runs(std::string_view text, int version);
// What those runs cost in bits at that version.
size_t qr_runs_bit_length(const std::vector<QrRun>& runs, int version);

// The dark and light modules of one symbol, row by row from the top.
struct QrModules {
    int size = 0;  // modules per side
    std::vector<bool> dark;

    bool at(int x, int y) const { return dark[static_cast<size_t>(y) * static_cast<size_t>(size) + x]; }
};

// The smallest symbol at level L that holds `text` split optimally; absent
// when no symbol holds it.
std::optional<QrModules> qr_encode_text(std::string_view text);

// Pixels per module: ceil(260 / (size + 8)), at least 1.
int qr_module_pixels(int size);

// The SVG document of a symbol with its quiet zone: a light square over the
// whole image and one dark path with a square per dark module.
std::string qr_svg(const QrModules& modules);

}  // namespace velmora
