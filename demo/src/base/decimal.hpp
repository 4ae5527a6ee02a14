// Decimal numbers as a person types them: ports, settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

// Decimal digits with an optional leading "+" and nothing else; absent on
// overflow of max.
[[nodiscard]] std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max);

}  // namespace velmora
