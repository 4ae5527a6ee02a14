// The JSON API's profile and contact handlers: who this profile is, the relay
// the environment names, the contact list, safety emoji, verification,
// removal of a contact with everything stored about it, a contact's history
// and its disappearing-message timer. Each reads the profile's files and the
// environment afresh and keeps nothing between requests. A body is the
// request's whole text body (valid UTF-8).
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gui/answer.hpp"

namespace velmora {

HttpAnswer api_whoami();
HttpAnswer api_config();
HttpAnswer api_contacts();
HttpAnswer api_sas(std::string_view body);
// Verify changes the contacts file under the profile lock, waited for
// without blocking: it runs as a task.
boost::asio::awaitable<HttpAnswer> api_verify(std::string body);
// Waits for the contact's lock and the profile lock; a file that cannot be
// deleted (for any reason but its absence) is the answer's error.
boost::asio::awaitable<HttpAnswer> api_contact_remove(std::string body);
HttpAnswer api_history(std::string_view body);
HttpAnswer api_disappear_get(std::string_view body);
HttpAnswer api_disappear_set(std::string_view body);

}  // namespace velmora
