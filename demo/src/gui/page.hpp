// The page served at "/".
#pragma once

#include "gui/answer.hpp"

namespace velmora {

// The page's content security policy: inline script and style only, network
// requests to the page's own origin only.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' blob:; media-src blob:; base-uri 'none'; form-action 'none'";

HttpAnswer serve_index();

}  // namespace velmora
