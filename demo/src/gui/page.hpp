// The page served at "/" and its icon at "/favicon.svg". Both are files of
// their own beside this one (page/index.html, page/favicon.svg), so they can
// be edited and checked as HTML and SVG; the build embeds their bytes.
#pragma once

#include <string_view>

#include "gui/answer.hpp"

namespace velmora {

// The page's content security policy: inline script and style only, network
// requests to the page's own origin only, images from it and from object
// URLs, media from object URLs alone; no other site may frame it.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' blob:; media-src blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The embedded bytes, exactly as the files hold them (generated at build time).
std::string_view embedded_index_page();
std::string_view embedded_favicon();

HttpAnswer serve_index();
HttpAnswer serve_favicon();

}  // namespace velmora
