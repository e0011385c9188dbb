// The debug form of a text, the same in every message that shows one: in double quotes,
// with quotes and backslashes escaped, \n \r \t \0 as such and other control characters as
// \u{hex}.
#pragma once

#include <string>
#include <string_view>

namespace support {

std::string debug_quote(std::string_view text);

}  // namespace support
