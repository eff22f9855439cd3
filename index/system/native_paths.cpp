// The Windows side of native_paths.hpp. libstdc++'s own conversions cannot
// serve there: it reads narrow strings through the C runtime's multibyte
// functions but writes them as UTF-8, and refuses no best-fit character. Nor can
// its status: it asks _wstat64, whose errno no longer tells which system
// error it was, and drops a trailing separator first, so that "file.txt\"
// would pass as a file.
#include "system/native_paths.hpp"

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <locale.h>  // ___lc_codepage_func
#include <windows.h>

#include <climits>
#include <system_error>

namespace orvane {
namespace {

constexpr UINT gb18030 = 54936;

UINT narrow_code_page() {
    if (___lc_codepage_func() == CP_UTF8) return CP_UTF8;
    return AreFileApisANSI() ? GetACP() : GetOEMCP();
}

[[noreturn]] void throw_error(DWORD error) {
    throw std::system_error(static_cast<int>(error), std::system_category());
}

// The system errors that mean that a path, or a link's target, is missing.
bool means_not_found(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_NETNAME_DELETED:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY: return true;
        default: return false;
    }
}

int checked_length(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    }
    return static_cast<int>(size);
}

}  // namespace

std::filesystem::path path_from_narrow(std::string_view narrow) {
    if (narrow.empty()) return {};
    const int length = checked_length(narrow.size());
    const UINT code_page = narrow_code_page();
    const auto convert = [&](wchar_t* out, int room) {
        const int converted =
            MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, narrow.data(), length, out, room);
        if (converted == 0) throw_error(GetLastError());
        return converted;
    };
    std::wstring wide(static_cast<std::size_t>(convert(nullptr, 0)), L'\0');
    convert(wide.data(), static_cast<int>(wide.size()));
    return std::filesystem::path(std::move(wide));
}

std::string narrow_from_path(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    if (wide.empty()) return {};
    const int length = checked_length(wide.size());
    const UINT code_page = narrow_code_page();
    // UTF-8 and GB18030 hold every character, so only an unpaired surrogate
    // fails there, and they take no default character; elsewhere a character
    // without an exact counterpart would become a best-fit or default one.
    const bool holds_all = code_page == CP_UTF8 || code_page == gb18030;
    const DWORD flags = holds_all ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    const auto convert = [&](char* out, int room) {
        BOOL used_default = FALSE;
        const int converted = WideCharToMultiByte(code_page, flags, wide.data(), length, out, room,
                                                  nullptr, holds_all ? nullptr : &used_default);
        if (converted == 0) throw_error(GetLastError());
        if (used_default) throw_error(ERROR_NO_UNICODE_TRANSLATION);
        return converted;
    };
    std::string narrow(static_cast<std::size_t>(convert(nullptr, 0)), '\0');
    convert(narrow.data(), static_cast<int>(narrow.size()));
    return narrow;
}

std::filesystem::file_status root_status(const std::filesystem::path& root,
                                         std::error_code& error) {
    namespace fs = std::filesystem;
    error.clear();
    const auto failed = [&error](DWORD code) {
        error.assign(static_cast<int>(code), std::system_category());
        return fs::file_status(means_not_found(code) ? fs::file_type::not_found
                                                     : fs::file_type::none);
    };
    // Opening the root, with no access asked, follows links and junctions.
    const HANDLE handle =
        CreateFileW(root.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed(GetLastError());
    BY_HANDLE_FILE_INFORMATION information;
    const bool answered = GetFileInformationByHandle(handle, &information) != 0;
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (!answered) return failed(code);
    const bool directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return fs::file_status(directory ? fs::file_type::directory : fs::file_type::unknown);
}

}  // namespace orvane

#endif
