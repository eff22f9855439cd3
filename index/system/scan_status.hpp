// The statuses that a scan ends with, which every layer that takes part in
// one reports in: the walk for what it met, the store for the room it could
// not find. file_index.hpp hands them to the caller as populate_data's
// results.
#pragma once

#include <cstdint>

namespace orvane::scan_status {

constexpr std::int32_t ok = 0;
constexpr std::int32_t root_not_found = -1;
constexpr std::int32_t root_not_directory = -2;
constexpr std::int32_t filesystem_failure = -3;
constexpr std::int32_t other_failure = -4;  // memory exhaustion, size limits
// The StopCheck asked the scan to stop; the store holds what came before
// the place where the walk stopped, as after a failure there.
constexpr std::int32_t stopped = -5;

}  // namespace orvane::scan_status
