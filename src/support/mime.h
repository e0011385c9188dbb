// File types by name: the one table for every place that serves files (the local server,
// the app:// scheme).
// Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace support::mime {

// The "Content-Type" of a served name, from the extension after its last "." (compared
// without regard to ASCII case): the media type, with "; charset=utf-8" for the text types;
// "application/octet-stream" for an unknown extension or none.
std::string_view content_type(std::string_view name);

// The media type alone, without parameters ("text/html" where content_type gives
// "text/html; charset=utf-8").
std::string_view media_type(std::string_view name);

// The same table by position, for callers that prepare something once per type: the
// known types are 0 .. type_count() - 1, and type_count() stands for the unknown ones.
std::size_t type_count();
std::size_t type_index(std::string_view name);
std::string_view content_type_at(std::size_t index);

}  // namespace support::mime
