// HTTP status codes and their reason phrases, shared by the client and the server.
#pragma once

#include <string_view>

namespace support::http {

// The reason phrase of a status ("Not Found"), empty for one this table does not know.
std::string_view reason_phrase(int status);

}  // namespace support::http
