#include "gui/page.hpp"

namespace velmora {

namespace {
// Stands in for the interface's page until that page is built; the JSON API
// under /api/ already answers.
constexpr std::string_view kStartingPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>velmora</title></head>\n"
    "<body style=\"font-family: sans-serif; margin: 3em auto; max-width: 36em; color: #1b2a22\">\n"
    "<h1>velmora</h1>\n"
    "<p>The interface is starting. Its page is not part of this build yet; the profile and contact API "
    "answers under <code>/api/</code> (for instance <code>/api/whoami</code>).</p>\n"
    "</body>\n"
    "</html>\n";
}  // namespace

HttpAnswer serve_index() {
    HttpAnswer answer{200, "text/html; charset=utf-8", std::string(kStartingPage), {}};
    answer.headers.emplace_back("Content-Security-Policy", std::string(kPageSecurityPolicy));
    return answer;
}

}  // namespace velmora
