// The random pick between two outcomes that are ready at once.
#pragma once

namespace host::runtime::detail {

// A fair coin, one generator per thread.
bool coin_flip();

}  // namespace host::runtime::detail
