#include "walk/target_path.hpp"

#include <iterator>
#include <type_traits>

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
    std::size_t end = path.size();
    while (end > root && !is_separator(path[end - 1])) --end;
    while (end > root && is_separator(path[end - 1])) --end;
    path.resize(end);
}

CommonStart common_start(NativeView path, const fs::path& other) {
    CommonStart common;
    common.end = root_length(path);
    const NativeView whole(other.native());
    common.same_root = same_root(path.substr(0, common.end), whole.substr(0, root_length(whole)));
    auto theirs = std::next(other.begin(), other.has_root_name() + other.has_root_directory());
    for (; common.same_root && theirs != other.end(); ++theirs) {
        std::size_t start = common.end;
        while (start < path.size() && is_separator(path[start])) ++start;
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end])) ++end;
        if (start == path.size() || path.substr(start, end - start) != theirs->native()) break;
        common.end = end;
    }
    common.unmatched = static_cast<std::size_t>(std::distance(theirs, other.end()));
    return common;
}

bool same_path(NativeView path, const fs::path& other) {
    const CommonStart common = common_start(path, other);
    return common.same_root && common.unmatched == 0 && common.end == path.size();
}

}  // namespace orvane::walk
