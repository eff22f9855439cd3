// Listings with std::filesystem alone: each directory read by its path with
// directory_iterator, each entry queried by its path, and error codes mapped
// to the walk's statuses in one place (status_of_error()).
#include "walk/portable/listing_portable.hpp"

#include <string>
#include <system_error>

#include "system/interruption.hpp"
#include "system/native_paths.hpp"
#include "system/scan_status.hpp"

namespace orvane::walk {
namespace fs = std::filesystem;

// An empty relative_name_ means not built yet. The view points into the entry's own string, so it
// lasts no longer than the entry, and since a const call may write that string, threads must not
// share an entry without a lock.
std::string_view Entry::relative_name() const {
    if (relative_name_.empty()) directory_.entry_path(leaf_, relative_name_);
    return relative_name_;
}

fs::path Entry::path() const { return root_.path() / path_from_narrow(relative_name()); }

namespace {

// The status for a listing that failed with `error`: whatever the system
// answered, a lack of memory included, is the file system's failure; only
// the module's own memory (std::bad_alloc) gives scan_status::other_failure.
std::int32_t status_of_error(const std::error_code&) { return scan_status::filesystem_failure; }

// The kinds not named here become other, not_found among them, so Entry's queries test for
// not_found before they call this.
EntryType type_of_status(const fs::file_status& status) {
    switch (status.type()) {
        case fs::file_type::directory: return EntryType::directory;
        case fs::file_type::regular: return EntryType::regular;
        case fs::file_type::symlink: return EntryType::symlink;
        default: return EntryType::other;
    }
}

}  // namespace

Query Entry::status() const {
    std::error_code error;
    const fs::file_status status =
        retry_interrupted(error, [&] { return fs::status(path(), error); });
    // Tested before error, which the library may set for a missing file too: in the other order a
    // link to nothing would count as a failure, where RecordLoader::visit() passes over it.
    if (status.type() == fs::file_type::not_found) return Query::not_found();
    if (error) return Query::failed();
    return Query::found(type_of_status(status));
}

Query Entry::learn_type() {
    std::error_code error;
    const fs::file_status status =
        retry_interrupted(error, [&] { return fs::symlink_status(path(), error); });
    if (status.type() == fs::file_type::not_found) return Query::not_found();
    if (error) return Query::failed();
    type_ = type_of_status(status);
    return Query::found(type_);
}

// The root joined with `path`: below the root, absolute, or a name in the
// directory `in` where `beside`.
fs::path Entry::path_of(std::string_view path, bool beside) const {
    std::string below;
    if (beside) {
        // For c beside an entry of a/b, below becomes a/b/c. An empty directory path gets no
        // separator: a leading one would make the path absolute, and the join at the end would
        // then drop the root.
        directory_.path(below);
        if (!below.empty()) below += ListedDirectory::separator;
    }
    below += path;
    return root_.path() / path_from_narrow(below);
}

bool Entry::link_target_of(std::string_view path, bool beside, NativeString& target) const {
    std::error_code error;
    const fs::path held =
        retry_interrupted(error, [&] { return fs::read_symlink(path_of(path, beside), error); });
    target.assign(held.native());
    return !error;
}

Query Entry::status_without_following(std::string_view path, bool beside) const {
    const fs::path whole = path_of(path, beside);
    std::error_code error;
    const fs::file_status status =
        retry_interrupted(error, [&] { return fs::symlink_status(whole, error); });
    if (status.type() == fs::file_type::not_found) return Query::not_found();
    if (error) return Query::failed();
    const EntryType type = type_of_status(status);
    if (type != EntryType::regular) return Query::found(type);
    // A second query, for regular files alone: a file removed since the first comes back as
    // failed, not as not_found.
    const std::uintmax_t bytes =
        retry_interrupted(error, [&] { return fs::file_size(whole, error); });
    if (error) return Query::failed();
    return Query::found(type, static_cast<std::int64_t>(bytes));
}

Query Entry::size() const {
    std::error_code error;
    const std::uintmax_t bytes =
        retry_interrupted(error, [&] { return fs::file_size(path(), error); });
    // On an error file_size returns the largest uintmax_t, which the cast below would turn into
    // -1, so error is looked at first.
    if (error) return Query::failed();
    return Query::found(EntryType::regular, static_cast<std::int64_t>(bytes));
}

bool Entry::link_target(NativeString& target) const {
    std::error_code error;
    const fs::path held = retry_interrupted(error, [&] { return fs::read_symlink(path(), error); });
    target.assign(held.native());
    return !error;
}

Opened Listing::open(const Root& root, const ListedDirectory& directory, const ListedDirectory*,
                     int) {
    failure_ = 0;
    started_ = false;
    std::error_code error;
    const fs::path path = directory.parent == nullptr
                              ? root.path()
                              : root.path() / path_from_narrow(directory.path(path_));
    // With skip_permission_denied a refused directory gives the end iterator and no error, so it
    // counts as opened and the first next() finds it empty.
    iterator_ = retry_interrupted(error, [&] {
        return fs::directory_iterator(path, fs::directory_options::skip_permission_denied, error);
    });
    if (!error) return Opened::yes;
    // failure_ stays 0 here, as running out of descriptors has an answer of its own.
    if (error == std::errc::too_many_files_open ||
        error == std::errc::too_many_files_open_in_system) {
        return Opened::out_of_descriptors;
    }
    failure_ = status_of_error(error);
    return Opened::failed;
}

bool Listing::next(std::string_view& leaf, EntryType& type) {
    std::error_code error;
    // open() leaves the iterator on the first entry, so the first call must not move it, or that
    // entry would be lost.
    if (started_) iterator_.increment(error);
    started_ = true;
    if (error) {
        failure_ = status_of_error(error);
        return false;
    }
    // The end leaves failure_ at 0, which tells it from the failures, where next() returns false
    // too.
    if (iterator_ == fs::directory_iterator()) return false;
    const fs::file_status status = iterator_->symlink_status(error);
    if (error) {
        failure_ = status_of_error(error);
        return false;
    }
    // Throws std::system_error for a name that the narrow encoding cannot hold.
    leaf_ = narrow_from_path(iterator_->path().filename());
    leaf = leaf_;
    type = type_of_status(status);
    return true;
}

// The end iterator takes the place of the open one, and a second close does no harm. After this
// next() needs a new open(), as an end iterator must not be incremented.
void Listing::close() { iterator_ = fs::directory_iterator(); }

}  // namespace orvane::walk
