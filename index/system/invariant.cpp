// A broken invariant: said, then the process ends.
#include "system/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace orvane {

void invariant_broken(const char* message, const char* file, int line) noexcept {
    std::fprintf(stderr, "BUG: %s (%s:%d)\n", message, file, line);
    std::abort();
}

}  // namespace orvane
