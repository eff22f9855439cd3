// The few questions that the core puts to the platform itself where
// std::filesystem, as built for Windows by libstdc++, answers otherwise than
// Windows does: the conversions between the narrow strings that cross the
// core's interface (arguments and stored names) and native paths, and the
// status of the root.
//
// Where native paths are narrow (POSIX), the conversions take the bytes
// unchanged and cannot fail, and the status is std::filesystem's. Where they
// are UTF-16 (Windows), both conversions are strict, in the narrow encoding
// that the C runtime and the file functions use: UTF-8 while the code page of
// the C runtime's current locale is UTF-8, else the ANSI code page, or the
// OEM code page while the file functions are switched to it. The encoding is
// looked up anew at every call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane {

#if defined(_WIN32)
// Throws std::system_error for bytes that are invalid in the narrow encoding
// and for more than INT32_MAX bytes; std::bad_alloc when memory runs out.
std::filesystem::path path_from_narrow(std::string_view narrow);
// Throws std::system_error for a character that the narrow encoding cannot
// hold exactly (no best-fit or default character stands in for it) and for
// more than INT32_MAX characters; std::bad_alloc when memory runs out.
std::string narrow_from_path(const std::filesystem::path& path);
// The status of `root`, following links: a directory, not_found (with
// `error` set) for the system errors that mean a missing path, unknown for
// anything else that exists; `error` alone for any other failure.
std::filesystem::file_status root_status(const std::filesystem::path& root, std::error_code& error);
#else
inline std::filesystem::path path_from_narrow(std::string_view narrow) {
    return std::filesystem::path(narrow);
}
inline std::string narrow_from_path(const std::filesystem::path& path) { return path.string(); }
inline std::filesystem::file_status root_status(const std::filesystem::path& root,
                                                std::error_code& error) {
    return std::filesystem::status(root, error);
}
#endif

}  // namespace orvane
