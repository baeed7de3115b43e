// Counts heap allocations of the calling thread, to show that matching allocates nothing.
#pragma once

#include <cstddef>

namespace url_test {

std::size_t allocations();

}  // namespace url_test
