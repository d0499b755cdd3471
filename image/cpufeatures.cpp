#include "image/cpufeatures.h"

bool cpuHasAvx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool have = [] {
    __builtin_cpu_init();  // may be asked from a static initialiser, before the runtime's own
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
#else
  return false;
#endif
}
