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

#include "system/platform.hpp"
#include "system/scan_status.hpp"
#include "system/stop_check.hpp"

namespace orvane {

// A loaded file's name, the path relative to the scanned root as raw bytes,
// as the store keeps it: its directory, which the store keeps once (and
// that directory's path once in turn, as its own name and its parent), and
// its own name, the leaf. The whole name is the directory's path, the
// preferred separator where that path is not empty, then the leaf. It stays
// valid until the next scan.
struct FileName {
    static constexpr char separator = name_separator;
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

// Two pieces of this face live in the bottom layer, which every layer of the
// core uses: StopCheck (system/stop_check.hpp), the check by which a caller
// stops populate_data or line_count, and scan_status
// (system/scan_status.hpp), the results of populate_data.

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
