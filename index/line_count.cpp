// line_count: counts line feeds block by block through a file stream, in
// constant memory however long a line is.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include "file_index.hpp"
#include "line_feeds.hpp"

namespace orvane {
namespace {

constexpr std::size_t block_size = std::size_t{1} << 18;

// Opening a directory as a stream succeeds on some platforms, and only the
// first read fails; such a path is still not a file that can be read.
bool is_directory(const char* path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace

std::int32_t line_count(const char* path) {
    if (path == nullptr) return line_count_cannot_open;
    std::ifstream file(path);  // text mode, shared with any other reader or writer
    if (!file.is_open()) return line_count_cannot_open;

    const auto block = std::make_unique<char[]>(block_size);
    std::uint64_t line_feeds = 0;
    std::uint64_t bytes_read = 0;
    char last_byte = '\n';
    // A failed read sets badbit and ends the loop; what was read still counts.
    while (file) {
        file.read(block.get(), block_size);
        const auto got = static_cast<std::size_t>(file.gcount());
        if (got == 0) break;
        line_feeds += count_line_feeds(block.get(), got);
        bytes_read += got;
        last_byte = block[got - 1];
    }
    if (bytes_read == 0 && file.bad() && is_directory(path)) return line_count_cannot_open;

    const std::uint64_t lines = line_feeds + (last_byte != '\n' ? 1 : 0);
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(lines, most));
}

}  // namespace orvane
