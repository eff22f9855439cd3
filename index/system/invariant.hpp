// What must hold for the code around it to be right. Where it does not, the
// code has a bug: ORVANE_EXPECT ends the process at once, saying which
// condition failed and where, rather than let a walk hang or a store come
// out wrong. It is active in the builds that check the code (the
// sanitizers' builds of make test-sanitize and make test-tsan) and compiled
// out wherever NDEBUG is defined, as in the wheel and every release build,
// so that it costs nothing there.
#pragma once

namespace orvane {

// Writes "BUG: <message>" with where it was found to the standard error,
// and aborts.
[[noreturn]] void invariant_broken(const char* message, const char* file, int line) noexcept;

}  // namespace orvane

#if defined(NDEBUG)
// The condition is named but never evaluated, so that what only it reads
// counts as used.
#define ORVANE_EXPECT(condition, message) static_cast<void>(sizeof(!(condition)))
#else
#define ORVANE_EXPECT(condition, message) \
    ((condition) ? static_cast<void>(0) : ::orvane::invariant_broken(message, __FILE__, __LINE__))
#endif
