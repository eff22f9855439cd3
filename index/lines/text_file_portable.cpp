// A text file read with std::ifstream in text mode, by one thread, in the
// order of its bytes.
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "lines/text_file.hpp"
#include "system/interruption.hpp"

namespace orvane {

TextFile::~TextFile() = default;  // the stream closes itself; a failure changes nothing

bool TextFile::open(const char* path) {
    // Opening a FIFO waits for a writer, and a signal may interrupt that;
    // the C library then leaves EINTR in errno.
    Retries retries;
    do {
        errno = 0;
        stream_.open(path);  // text mode
    } while (!stream_.is_open() && retries.again_after(errno));
    if (!stream_.is_open()) return false;
    // Some platforms open a directory as a stream and fail only its first
    // read; such a path is still not a file that can be read.
    std::error_code error;
    return !std::filesystem::is_directory(path, error);
}

bool TextFile::can_read_in_parts() const { return false; }

// A failed read sets badbit, and the stream reads nothing more.
std::size_t TextFile::read(char* buffer, std::size_t size) {
    if (!stream_) return 0;
    stream_.read(buffer, static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(stream_.gcount());
}

std::size_t TextFile::read_at(std::uint64_t, char*, std::size_t) const { return 0; }

void TextFile::will_read_through() const {}

// Never made: no file here can be read in parts.
PartReader::PartReader(const TextFile& file) : file_(file) {}

PartReader::~PartReader() = default;

std::size_t PartReader::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
    return file_.read_at(offset, buffer, size);
}

}  // namespace orvane
