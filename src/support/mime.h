// File types by name: the one table for every place that serves files (the local server,
// the app:// scheme).
// Pure functions: any thread.
#pragma once

#include <string_view>

namespace support::mime {

// The "Content-Type" of a served name, from the extension after its last "." (compared
// without regard to ASCII case): the media type, with "; charset=utf-8" for the text types;
// "application/octet-stream" for an unknown extension or none.
std::string_view content_type(std::string_view name);

// The media type alone, without parameters ("text/html" where content_type gives
// "text/html; charset=utf-8").
std::string_view media_type(std::string_view name);

}  // namespace support::mime
