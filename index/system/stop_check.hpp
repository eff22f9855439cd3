// The check by which the caller of a long call (a scan, a line count) can
// stop it: a plain function and its context, which the call runs on its
// calling thread only (interruption.hpp says when). file_index.hpp hands it
// to the caller.
#pragma once

namespace orvane {

// A check that a long call (populate_data, line_count) runs on its calling
// thread, never on another: every few milliseconds of work, and at once
// whenever a system call on that thread was interrupted by a signal. It
// returns true to have the call stop soon, which the call then reports with
// its `stopped` status; once it has returned true it is not run again in
// that call. It may call any of the core's functions meanwhile: they then
// work on the store as it stands, and a scan under way fills it afresh when
// it ends. The default check never stops a call.
struct StopCheck {
    bool (*should_stop)(void* context) = nullptr;
    void* context = nullptr;
};

}  // namespace orvane
