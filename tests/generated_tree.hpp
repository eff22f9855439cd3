// What the checks of the build that scan a generated tree share: a folder
// of their own, a tree of many files in directories of 100, and the order
// in which a walk meets its files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A fresh folder below /tmp whose name begins with `prefix`; the program
// ends with 2 where none can be made.
std::filesystem::path temporary_folder(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    return name;
}

// `files` files below `root`, 100 to a directory (d0, d1, ...), file i named
// f<i> and of size(i) bytes.
template <typename Size>
void make_files(const std::filesystem::path& root, int files, Size&& size) {
    for (int file = 0; file < files; ++file) {
        const std::filesystem::path directory = root / ("d" + std::to_string(file / 100));
        std::filesystem::create_directories(directory);
        const std::filesystem::path path = directory / ("f" + std::to_string(file));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size(file))) != 0) {
            std::perror(path.c_str());
            std::exit(2);
        }
        ::close(fd);
    }
}

// The names of the regular files below `root`, in the order of a walk:
// pre-order, each directory in the order it lists its entries.
void walk_order(const std::filesystem::path& root, const std::string& below,
                std::vector<std::string>& out) {
    DIR* listing = ::opendir((root / below).c_str());
    if (listing == nullptr) std::exit(2);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = below.empty() ? name : below + "/" + name;
        if (std::filesystem::is_directory(root / path)) {
            walk_order(root, path, out);
        } else {
            out.push_back(path);
        }
    }
    ::closedir(listing);
}

}  // namespace
