// The file metadata index: a process-wide store of one record per regular file
// found below a directory, the scan that fills it, the queries that read it,
// the sorts that re-order it, and a line counter that stands apart from it.
//
// Every function here is a plain free function over process-wide state. None
// of them is thread-safe on its own: the caller serialises all calls (the
// Python binding holds the interpreter lock for each call). Failures are
// reported through the status constants below, never through exceptions, with
// one exception: populate_data lets an error escape when it cannot even make
// a path of its argument: std::bad_alloc, or, where native paths are not
// narrow (Windows), std::system_error for bytes that the narrow encoding
// refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane {

// A loaded file's name, the path relative to the scanned root as raw bytes,
// as the store keeps it: its directory, which the store keeps once (and
// that directory's path once in turn, as its own name and its parent), and
// its own name, the leaf. The whole name is the directory's path, the
// preferred separator where that path is not empty, then the leaf. It stays
// valid until the next scan.
struct FileName {
#if defined(_WIN32)
    static constexpr char separator = '\\';
#else
    static constexpr char separator = '/';
#endif
    std::uint32_t directory;  // the store's id of it
    std::string_view leaf;
    std::size_t size;  // of the whole name
    bool ascii;        // every byte of the whole name is below 0x80

    // Writes the whole name, `size` bytes, to `out`.
    void copy_to(char* out) const;
};

// file_list, the loaded records in their current order (scan order until a
// sort), as the binding reads it for get_files.
class FileList {
public:
    std::size_t size() const;
    // The name of the record at `position`, from 0 to size() - 1.
    FileName name(std::size_t position) const;
};

// A check that a long call (populate_data, line_count) runs on its calling
// thread, never on another: every few milliseconds of work, and at once
// whenever a system call on that thread was interrupted by a signal. It
// returns true to have the call stop soon, which the call then reports with
// its `stopped` status; once it has returned true it is not run again in
// that call. It may call any of these functions meanwhile: they then work on
// the store as it stands, and a scan under way fills it afresh when it ends.
// The default check never stops a call.
struct StopCheck {
    bool (*should_stop)(void* context) = nullptr;
    void* context = nullptr;
};

// Results of populate_data.
namespace scan_status {
constexpr std::int32_t ok = 0;
constexpr std::int32_t root_not_found = -1;
constexpr std::int32_t root_not_directory = -2;
constexpr std::int32_t filesystem_failure = -3;
constexpr std::int32_t other_failure = -4;  // memory exhaustion, size limits
// The StopCheck asked the scan to stop; the store holds what came before
// the place where the walk stopped, as after a failure there.
constexpr std::int32_t stopped = -5;
}  // namespace scan_status

// Status results of the queries; a stored size is never negative.
namespace query_status {
constexpr std::int64_t empty_store = -1;       // max_file
constexpr std::int64_t name_not_found = -3;    // search_file
constexpr std::int64_t no_such_position = -1;  // get_file_size
}  // namespace query_status

// Results of line_count for a path that cannot be opened and read as a
// file, and for a count that its StopCheck stopped.
constexpr std::int32_t line_count_cannot_open = -1;
constexpr std::int32_t line_count_stopped = -2;

const FileList& file_list();

// Empties the store, then loads every regular file below `root` (a NUL
// terminated path, or null). Returns one of scan_status. The walk starts on
// the calling thread alone and adds worker threads of its own as it goes
// (one per CPU that the calling thread may use, more while they wait on the
// storage, at most 64), all of them joined before it returns; what it loads
// does not depend on how many there were.
std::int32_t populate_data(const char* root, StopCheck check = {});

// Number of records, saturated at INT32_MAX.
std::int32_t get_file_count();
// Sum of all sizes, saturated at INT64_MAX.
std::int64_t get_total_bytes();
// Largest size, or query_status::empty_store.
std::int64_t max_file();
// Size recorded under exactly this name, or query_status::name_not_found
// (also for a null name).
std::int64_t search_file(const char* name);
// Name at a position, borrowed from the store, which builds it from its
// pieces in a buffer of its own; valid until the next call of any of these
// functions. Null outside 0..count-1.
const char* get_file_name(std::int32_t position);
// Size at a position; query_status::no_such_position outside 0..count-1.
std::int64_t get_file_size(std::int32_t position);

// Re-order file_list in place, ascending by size (signed) or by name
// (unsigned bytes, a prefix before its extensions). Unstable.
void sort_file_on_byte();
void sort_file_on_name();

// Number of line feeds in the file, plus one when bytes follow the last one;
// line_count_cannot_open when the path cannot be opened and read as a file
// (null included), line_count_stopped when `check` stopped it. Saturated at
// INT32_MAX. Never touches the store. A large regular file is read in parts
// on worker threads of its own, one per CPU that the calling thread may
// use, at most 8, all joined before it returns; reads go on to the end of
// the file, wherever it is by then, and the count covers what they
// returned.
std::int32_t line_count(const char* path, StopCheck check = {});

}  // namespace orvane
