// A directory of the tree as the walk lists it: its own name and the
// directory that holds it, so that it costs the same however deep it lies,
// and its id among the names' directories.
// Its path below the root is built only where one is needed, and compared
// component by component where one is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::walk {

struct ListedDirectory {
    static constexpr char separator = static_cast<char>(std::filesystem::path::preferred_separator);

    // The root's.
    ListedDirectory() = default;
    // One named `name` (followed by a NUL in memory) in `parent`, whose id in
    // the names' directory table is `id`.
    ListedDirectory(const ListedDirectory& parent, std::string_view name, std::uint32_t id)
        : parent(&parent),
          name(name),
          id(id),
          path_size(static_cast<std::uint32_t>(
              parent.parent == nullptr ? name.size() : parent.path_size + 1 + name.size())) {}

    // Writes the path below the root, path_size bytes: the names from the
    // root's child down, joined by the separator.
    void write_path(char* out) const {
        char* end = out + path_size;
        for (const ListedDirectory* at = this; at->parent != nullptr; at = at->parent) {
            end -= at->name.size();
            if (!at->name.empty()) std::memcpy(end, at->name.data(), at->name.size());
            if (end != out) *--end = separator;
        }
    }
    // The path below the root, in `out` (a std::string, or one of another
    // allocator), which it returns.
    template <typename String>
    const String& path(String& out) const {
        out.resize(path_size);
        write_path(out.data());
        return out;
    }
    // The path below `ancestor`, which holds it at some depth, in `out`,
    // which it returns: the names from the ancestor's child down.
    template <typename String>
    const String& path_below(const ListedDirectory& ancestor, String& out) const {
        if (ancestor.parent == nullptr) return path(out);
        out.resize(path_size - ancestor.path_size - 1);
        char* end = out.data() + out.size();
        for (const ListedDirectory* at = this; at != &ancestor; at = at->parent) {
            end -= at->name.size();
            if (!at->name.empty()) std::memcpy(end, at->name.data(), at->name.size());
            if (end != out.data()) *--end = separator;
        }
        return out;
    }
    // The path below the root of an entry named `leaf` in the directory, in
    // `out`.
    void entry_path(std::string_view leaf, std::string& out) const {
        path(out);
        if (parent != nullptr) out += separator;
        out += leaf;
    }
    // Whether its names, from the root's child down, are those of `names`,
    // joined by NULs.
    bool has_names(std::string_view names) const {
        const ListedDirectory* at = this;
        while (!names.empty()) {
            if (at->parent == nullptr) return false;
            const std::size_t start = names.rfind('\0') + 1;  // 0 where there is none
            if (names.substr(start) != at->name) return false;
            names.remove_suffix(names.size() - (start == 0 ? 0 : start - 1));
            at = at->parent;
        }
        return at->parent == nullptr;
    }
    // Whether the path below the root is `path`.
    bool has_path(std::string_view path) const {
        if (path.size() != path_size) return false;
        for (const ListedDirectory* at = this; at->parent != nullptr; at = at->parent) {
            if (path.substr(path.size() - at->name.size()) != at->name) return false;
            path.remove_suffix(at->name.size());
            if (path.empty()) continue;
            if (path.back() != separator) return false;
            path.remove_suffix(1);
        }
        return true;
    }

    const ListedDirectory* parent = nullptr;  // null for the root
    std::string_view name;                    // its own; empty for the root
    std::uint32_t id = 0;                     // names/directory_table.hpp; the root's is 0
    // Of its path below the root; below 2^31, as the names' table holds
    // no longer path.
    std::uint32_t path_size = 0;
};

}  // namespace orvane::walk
