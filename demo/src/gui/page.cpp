/*
 * Builds the answers for the embedded page and its icon; only the page carries the content
 * security policy header.
 */
#include "gui/page.hpp"

namespace velmora {

HttpAnswer serve_index() {
    HttpAnswer answer{200, "text/html; charset=utf-8", std::string(embedded_index_page()), {}};
    answer.headers.emplace_back("Content-Security-Policy", std::string(kPageSecurityPolicy));
    return answer;
}

HttpAnswer serve_favicon() { return HttpAnswer{200, "image/svg+xml", std::string(embedded_favicon()), {}}; }

}  // namespace velmora
