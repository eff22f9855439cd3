/*
 * Handles link targets as strings with a root in front and elements after it. root_length() finds
 * where the root stops, and the functions that edit or compare paths work outward from that index,
 * so none of them cuts into the root. common_start() does the element-by-element matching, and
 * same_path() only reads its result. Only weakly_canonical_path() asks the file system; the others
 * work on the characters alone.
 */
#include "walk/target_path.hpp"

#include <system_error>
#include <type_traits>

#include "system/interruption.hpp"
#include "system/native_paths.hpp"

namespace orvane::walk {
namespace fs = std::filesystem;

namespace {

constexpr bool posix_paths = fs::path::preferred_separator == '/';

}  // namespace

std::size_t root_length(NativeView path) {
    if constexpr (posix_paths) {
        std::size_t length = 0;
        while (length < path.size() && path[length] == '/') ++length;
        return length;
    } else {
        const fs::path whole{fs::path::string_type(path)};
        if (!whole.has_root_path()) return 0;
        // The root name comes first, then the whole run of separators after it: "C:/a" gives 3,
        // but "C:a" gives 2.
        std::size_t length = whole.root_name().native().size();
        while (length < path.size() && is_separator(path[length])) ++length;
        return length;
    }
}

bool same_root(NativeView a, NativeView b) {
    if constexpr (posix_paths) {
        return a.empty() == b.empty();  // a run of separators is the root directory
    } else {
        return fs::path(fs::path::string_type(a)).root_path() ==
               fs::path(fs::path::string_type(b)).root_path();
    }
}

namespace {

// A template, so that only the branch of the platform's characters is made.
template <typename Char>
std::string_view narrow_of(std::basic_string_view<Char> element, std::pmr::string& room) {
    if constexpr (std::is_same_v<Char, char>) {
        (void)room;
        // The view points into the caller's element here but into room in the other branch, so it
        // lasts only as long as both stay unchanged.
        return element;
    } else {
        room = narrow_from_path(fs::path(std::basic_string<Char>(element)));
        return room;
    }
}

}  // namespace

std::string_view narrow_element(NativeView element, std::pmr::string& room) {
    return narrow_of(element, room);
}

void append_element(NativeString& path, NativeView element) {
    // As path's operator/ joins them: a root name alone ("C:") takes the
    // element without a separator, which would make it another path.
    if (!path.empty() && !is_separator(path.back()) && root_length(path) != path.size()) {
        path += fs::path::preferred_separator;
    }
    path += element;
}

void remove_last_element(NativeString& path) {
    const std::size_t root = root_length(path);
    // The name goes first, then the separators before it: "/a//b" shrinks from 5 to 4 to 2,
    // leaving "/a". For "a/b/" the first loop stops at once, so only the empty last element goes.
    std::size_t end = path.size();
    while (end > root && !is_separator(path[end - 1])) --end;
    while (end > root && is_separator(path[end - 1])) --end;
    path.resize(end);
}

CommonStart common_start(NativeView path, NativeView other) {
    CommonStart common;
    common.end = root_length(path);
    const std::size_t other_root = root_length(other);
    common.same_root = same_root(path.substr(0, common.end), other.substr(0, other_root));
    // Once an element differs this stays false, so later ones are only counted: "/a/b/c" against
    // "/a/x/y" ends at 2 with 2 unmatched.
    bool matching = common.same_root;
    for_each_element(other.substr(other_root), [&](NativeView theirs) {
        if (matching) {
            std::size_t start = common.end;
            while (start < path.size() && is_separator(path[start])) ++start;
            std::size_t end = start;
            while (end < path.size() && !is_separator(path[end])) ++end;
            matching = start != path.size() && path.substr(start, end - start) == theirs;
            if (matching) {
                common.end = end;
                return;
            }
        }
        ++common.unmatched;
    });
    return common;
}

bool same_path(NativeView path, NativeView other) {
    const CommonStart common = common_start(path, other);
    // The end must be the very end of path: "a/b/" against "a/b" stops at 3 of 4 and is not the
    // same.
    return common.same_root && common.unmatched == 0 && common.end == path.size();
}

bool weakly_canonical_path(const fs::path& path, NativeString& out) {
    std::error_code error;
    const fs::path canonical =
        retry_interrupted(error, [&] { return fs::weakly_canonical(path, error); });
    // On failure out keeps what it held before.
    if (error) return false;
    out.assign(canonical.native());
    return true;
}

}  // namespace orvane::walk
