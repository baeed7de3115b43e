// What the processor offers beyond the build's baseline, found once at start-up.
#pragma once

namespace base {

#if defined(__x86_64__)
// Whether AVX2 may be used. This may run during static initialisation, before anything else
// has asked for the feature bits, so it sets them up itself.
inline const bool have_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace base
