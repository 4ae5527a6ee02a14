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
// These two change the contacts file under the profile lock, waited for
// without blocking: they run as tasks.
boost::asio::awaitable<HttpAnswer> api_verify(std::string body);
boost::asio::awaitable<HttpAnswer> api_contact_remove(std::string body);
HttpAnswer api_history(std::string_view body);
HttpAnswer api_disappear_get(std::string_view body);
HttpAnswer api_disappear_set(std::string_view body);

}  // namespace velmora
