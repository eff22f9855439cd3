// What the checks of the build that scan a generated tree share: a folder
// of their own, and a tree of many files in directories of 100.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace
