/*
 * Defines the process-wide sign-out atomics, constant-initialized before dynamic initializers run.
 */
#include "marker_seen.hpp"

namespace shell {

std::atomic<std::int64_t> last_seen_signed_out_at{0};
std::atomic<int> own_sign_outs_under_way{0};

}  // namespace shell
