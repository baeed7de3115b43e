// The platform speaks the code base's one result type (base/result.hpp) in its own namespace.
#pragma once

#include "base/result.hpp"

namespace platform {

using base::fail;
using base::Result;

}  // namespace platform
