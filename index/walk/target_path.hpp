// A link's target as the walk follows it: a path in the platform's own
// characters (those of std::filesystem::path), taken apart into its root
// and its elements as std::filesystem::path takes it apart, but in strings
// and views of memory that the caller gives. A worker follows a link
// without the heap, so that no helper thread leaves an allocator's heap of
// its own resident once the walk is done.
//
// A path's root is its root name (Windows: "C:", "\\server") and its root
// directory (a run of separators); the elements are what lies between the
// separators after it, a run of separators counting as one, and a separator
// at the end giving one last element that is empty: "a//b/" has the
// elements "a", "b" and "". Where native paths are narrow (POSIX) an
// element is its own narrow name and only '/' separates; elsewhere both
// '/' and the preferred separator do, and the root is std::filesystem's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory_resource>
#include <string>
#include <string_view>

namespace orvane::walk {

using NativeChar = std::filesystem::path::value_type;
using NativeView = std::basic_string_view<NativeChar>;
using NativeString = std::pmr::basic_string<NativeChar>;

inline constexpr NativeChar native_dot[] = {'.', 0};
inline constexpr NativeChar native_dot_dot[] = {'.', '.', 0};

inline bool is_separator(NativeChar c) {
    return c == NativeChar('/') || c == std::filesystem::path::preferred_separator;
}

// How many characters of `path` its root takes; 0 for a relative path.
std::size_t root_length(NativeView path);

// Whether two roots, as root_length() parts them off, are the same root.
bool same_root(NativeView a, NativeView b);

// Calls each(element) for every element of `elements`, a path with no
// root, in order; or of what follows an element, which begins with the
// separator after it: nothing but separators there give the last, empty,
// element.
template <typename Each>
void for_each_element(NativeView elements, Each&& each) {
    std::size_t start = 0;
    while (start < elements.size() && is_separator(elements[start])) ++start;
    if (start == elements.size()) {
        if (!elements.empty()) each(NativeView());
        return;
    }
    while (start < elements.size()) {
        std::size_t end = start;
        while (end < elements.size() && !is_separator(elements[end])) ++end;
        each(elements.substr(start, end - start));
        if (end == elements.size()) return;
        while (end < elements.size() && is_separator(elements[end])) ++end;
        if (end == elements.size()) return each(NativeView());  // a separator ends it
        start = end;
    }
}

// The narrow name of an element: the element itself where native paths
// are narrow; elsewhere its conversion, made in `room`. Throws
// std::system_error where the narrow encoding cannot hold it.
std::string_view narrow_element(NativeView element, std::pmr::string& room);

// `path`, a root with elements, and `element` after them, with one
// separator between, as path's operator/ joins them.
void append_element(NativeString& path, NativeView element);
// `path`, a root with elements, without its last element; a root alone
// stays as it is.
void remove_last_element(NativeString& path);

// How far `path` runs along `other`, a path with no "." or ".." element,
// element by element from their roots.
struct CommonStart {
    bool same_root = false;
    std::size_t unmatched = 0;  // of other's elements, after those that path begins with
    std::size_t end = 0;        // where path goes on: after those elements, or after its root
};
CommonStart common_start(NativeView path, NativeView other);

// Whether `path` names what `other`, a path with no "." or ".." element,
// names, element by element.
bool same_path(NativeView path, NativeView other);

// std::filesystem::weakly_canonical(path) in `out`, asked again when a
// signal interrupts it; false where it fails. Its paths are made on the
// heap.
bool weakly_canonical_path(const std::filesystem::path& path, NativeString& out);

}  // namespace orvane::walk
