// Cases of the core as it runs on Windows, through its public header only:
// names joined with backslashes, roots in every spelling that Windows
// accepts, the narrow encoding of the ANSI and OEM code pages with its strict
// conversions, the text-mode stream of line_count, and the same records on
// one worker and on all. `make test-windows` cross-compiles this file with
// the core and runs it under Wine.
//
// A process's ANSI code page is fixed when it starts, so the build links
// copies of this program with manifests that ask for other code pages. The
// main run goes through every table under its own code page, then runs those
// copies one after the other, adds up their results and prints the one
// closing line. Every fixture is made below the temporary folder and removed
// at the end.
#include <fcntl.h>
#include <io.h>
#include <locale.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "file_index.hpp"

namespace {
namespace fs = std::filesystem;

// Results ---------------------------------------------------------------------

struct Tally {
    // Everything that check, skip and run_copy count goes into the one tally below. The exit
    // status of main comes from `failed` alone, so a skipped case never fails a run.
    int passed = 0;
    int failed = 0;
    int skipped = 0;
};
Tally tally;
std::string tag;  // the code page of this run, in front of every line

// The bytes with everything outside printable ASCII as \xHH.
std::string shown(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, 0xe9 would compare as a negative number and print as \xffffffe9,
        // too long for `hex`. Cast first, it prints as \xe9, which takes 5 of the 8 bytes with its
        // terminator.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}

void report(const char* verdict, const std::string& what, const std::string& detail = {}) {
    std::printf("[%s] %-5s %s%s%s\n", tag.c_str(), verdict, what.c_str(),
                detail.empty() ? "" : ": ", detail.c_str());
}

// The detail is printed for a failure only, but callers build it before the call. A detail such as
// listed(loaded()) therefore reads the store on passing cases too, as the store stands at that
// moment.
void check(bool ok, const std::string& what, const std::string& detail = {}) {
    if (ok) {
        ++tally.passed;
        report("ok", what);
    } else {
        ++tally.failed;
        report("FAIL", what, detail);
    }
}

void skip(const std::string& what, const std::string& why) {
    ++tally.skipped;
    report("skip", what, why);
}

// Takes 64-bit values so that statuses, line counts and file sizes past 4 GiB go through the same
// comparison without being cut.
void check_equal(std::int64_t got, std::int64_t want, const std::string& what) {
    check(got == want, what, "got " + std::to_string(got) + ", want " + std::to_string(want));
}

// The store -------------------------------------------------------------------

struct Record {
    std::string name;
    std::int64_t size;
    // Comparing whole vectors of records, and the pairs of status and records in worker_cases,
    // rests on this operator.
    bool operator==(const Record& other) const { return name == other.name && size == other.size; }
};
using Records = std::vector<Record>;

// Copies the records out in the store's present order: walk order after a scan, name order after
// sort_file_on_name. The next scan replaces the store, so a case that compares two scans must take
// its copy between them.
Records loaded() {
    Records records;
    for (std::int32_t at = 0; at < orvane::get_file_count(); ++at) {
        records.push_back({orvane::get_file_name(at), orvane::get_file_size(at)});
    }
    return records;
}

std::string listed(const Records& records) {
    std::string out = "[";
    for (const Record& record : records) {
        // The opening bracket is already one character, so a length above 1 means that a record
        // has been written and a comma is due: "[a.b 2, a0.txt 1]".
        if (out.size() > 1) out += ", ";
        out += shown(record.name) + " " + std::to_string(record.size);
    }
    return out + "]";
}

// Order counts here. Callers that do not mean to check the order sort both sides first.
void check_records(const Records& got, const Records& want, const std::string& what) {
    check(got == want, what, "got " + listed(got) + ", want " + listed(want));
}

// Fixtures --------------------------------------------------------------------

std::wstring scratch;  // this process's own folder below the temporary one

// The ASCII fixture paths as narrow strings; they are the same bytes in every
// code page.
std::string ascii(const std::wstring& wide) { return std::string(wide.begin(), wide.end()); }

void make_file(const std::wstring& path, std::string_view bytes) {
    // The folders must exist before CreateFileW, which makes the file but none of its parents.
    fs::create_directories(fs::path(path).parent_path());
    // The wide call keeps fixture names out of the code page under test. CREATE_ALWAYS empties a
    // file that is already there, which separator_cases uses to give sub\two.bin new bytes.
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // The exception ends the table that needed the fixture. run_tables catches it and counts one
    // failure.
    if (file == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "create");
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// A tree below `root`: each entry a file of that many bytes, its folders made
// as needed, in the order given.
using Tree = std::vector<std::pair<std::wstring, std::size_t>>;

// Files already below `root` stay, and an empty list still makes the folder. The root comes back
// so that a call can stand where its path is needed.
std::wstring make_tree(const std::wstring& root, const Tree& files) {
    fs::create_directories(fs::path(root));
    for (const auto& [name, size] : files) make_file(root + L"\\" + name, std::string(size, 'x'));
    return root;
}

// What the walk must find below `root`: its entries as FindFirstFileW lists
// them, depth first, each directory's entries right after its own.
struct Listed {
    std::wstring name;
    bool directory;
    std::int64_t size;
};

// `below` is the path from the root, empty at the top, and becomes the front of each name. An
// entry is added before its folder is entered, which gives the order that walk_order and its
// stopping rule need.
void list_depth_first(const std::wstring& root, const std::wstring& below,
                      std::vector<Listed>& out) {
    WIN32_FIND_DATAW found;
    const std::wstring folder = below.empty() ? root : root + L"\\" + below;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    // A folder that cannot be listed adds nothing beyond its own entry, which the caller has
    // already put in.
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring leaf = found.cFileName;
        // Without this skip the recursion would enter the same folder again through "." and climb
        // out of the tree through "..".
        if (leaf == L"." || leaf == L"..") continue;
        const std::wstring name = below.empty() ? leaf : below + L"\\" + leaf;
        const bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. A file of 5 GiB and 1 byte has a high half of 1 and a low half of 1073741825,
        // together 5368709121.
        const auto size = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
        out.push_back({name, directory, size});
        // Junctions and links to folders are listed but not entered. Following one that points
        // back into the tree would list files twice or never end.
        if (directory && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            list_depth_first(root, name, out);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// The records of an ASCII tree in walk order, up to the first entry whose
// name contains `stop` (all of them when it is empty).
Records walk_order(const std::wstring& root, const std::wstring& stop = {}) {
    std::vector<Listed> entries;
    list_depth_first(root, {}, entries);
    Records records;
    for (const Listed& entry : entries) {
        // Folders are tested too, before they are dropped from the records. A folder whose name
        // matches comes before its own entries, so none of its files are taken, nor is anything
        // after it.
        if (!stop.empty() && entry.name.find(stop) != std::wstring::npos) break;
        if (!entry.directory) records.push_back({ascii(entry.name), entry.size});
    }
    return records;
}

std::int32_t scan(const std::string& root) { return orvane::populate_data(root.c_str()); }

// Leaves the store holding one record, so that a case can see it emptied.
void fill_store() {
    // Built on the first call, when main has already set `scratch`. Later calls reuse the folder
    // and only scan it again, because the scan under test has replaced the store since.
    static const std::wstring root = make_tree(scratch + L"\\filler", {{L"filler.txt", 1}});
    scan(ascii(root));
}

// Separators ------------------------------------------------------------------

void separator_cases() {
    // The four names that start with "a" put '.', '0', the backslash and '_' at the same position,
    // so that the name sort below has to place the separator among them.
    const std::wstring root = make_tree(scratch + L"\\separators", {{L"top.txt", 3},
                                                                    {L"sub\\two.bin", 0},
                                                                    {L"sub\\deeper\\three.dat", 7},
                                                                    {L"a0.txt", 1},
                                                                    {L"a.b", 2},
                                                                    {L"a\\b", 4},
                                                                    {L"a_b", 6}});
    // Replaces the empty file with 6 bytes: two letters, CR LF, two letters. Its size in the store
    // must be 6, with the CR counted, while line_count must give 2, as the last line counts
    // without an end.
    make_file(root + L"\\sub\\two.bin", "ab\r\ncd");
    check_equal(scan(ascii(root)), orvane::scan_status::ok, "separators: scan");
    check_records(loaded(), walk_order(root),
                  "separators: walk order is the listing's, depth first");

    // The first three are names as the store holds them. The others differ by a separator, a
    // leading or trailing addition or letter case and must not be found: the lookup goes by exact
    // bytes, although Windows would open several of these as the same file.
    const struct {
        const char* name;
        std::int64_t size;
    } searches[] = {
        {"sub\\two.bin", 6},
        {"sub\\deeper\\three.dat", 7},
        {"a\\b", 4},
        {"sub/two.bin", orvane::query_status::name_not_found},
        {"sub\\deeper/three.dat", orvane::query_status::name_not_found},
        {"\\sub\\two.bin", orvane::query_status::name_not_found},
        {"sub\\two.bin\\", orvane::query_status::name_not_found},
        {"sub\\\\two.bin", orvane::query_status::name_not_found},
        {".\\sub\\two.bin", orvane::query_status::name_not_found},
        {"SUB\\two.bin", orvane::query_status::name_not_found},
    };
    for (const auto& search : searches) {
        check_equal(orvane::search_file(search.name), search.size,
                    std::string("separators: search_file(\"") + shown(search.name) + "\")");
    }

    // The backslash (0x5c) sorts after '.', '0' and upper-case letters and
    // before '_' and lower-case letters.
    orvane::sort_file_on_name();
    // If names were joined with '/', 0x2f, the file in folder "a" would come between a.b and
    // a0.txt. With the backslash it comes after a0.txt.
    std::vector<std::string> names;
    for (const Record& record : loaded()) names.push_back(record.name);
    const std::vector<std::string> by_name = {
        "a.b", "a0.txt", "a\\b", "a_b", "sub\\deeper\\three.dat", "sub\\two.bin", "top.txt"};
    check(names == by_name, "separators: sort_file_on_name orders the backslash as its byte");

    check_equal(orvane::line_count((ascii(root) + "\\" + "sub\\two.bin").c_str()), 2,
                "separators: line_count of the root joined with a loaded name");
}

// Roots -----------------------------------------------------------------------

std::string replaced(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

void root_cases() {
    // Each accepted spelling must load exactly what the plain path loads. The names are relative
    // to the root and come from the listing, so even the upper-case spelling of the root must give
    // "Top.txt" and not "TOP.TXT".
    const std::wstring parent = scratch + L"\\roots";
    const std::wstring root =
        make_tree(parent + L"\\Tree", {{L"Top.txt", 3}, {L"Sub\\Two.bin", 5}, {L"Sub\\Low\\x", 1}});
    // The working directory for the "../Tree" form. It has to be a sibling of Tree for that path
    // to lead there.
    fs::create_directories(fs::path(parent + L"\\other"));
    const std::string base = ascii(root);  // C:\...\roots\Tree
    // Two characters, such as "C:". Put before "Tree" they make a path relative to that drive's
    // working directory, while base.substr(2) keeps the leading backslash and drops the drive.
    // Both forms depend on the working directory that the table sets.
    const std::string drive = base.substr(0, 2);
    const std::string above = ascii(parent);
    const Records want = walk_order(root);

    wchar_t short_form[MAX_PATH];
    // A length of 0 means failure. short_form is then not read and the short root stays empty,
    // which the loop below turns into a skip.
    const DWORD short_length = GetShortPathNameW(root.c_str(), short_form, MAX_PATH);
    const std::wstring short_root = short_length > 0 ? std::wstring(short_form) : L"";

    const struct {
        const char* form;
        std::string root;
        std::wstring current;  // the working directory for it, if any
    } forms[] = {
        {"drive path with \\", base, {}},
        {"drive path with /", replaced(base, '\\', '/'), {}},
        {"drive path with both separators", above + "/Tree", {}},
        {"trailing \\", base + "\\", {}},
        {"trailing /", base + "/", {}},
        {"doubled \\", above + "\\\\Tree\\\\", {}},
        {"doubled /", replaced(above, '\\', '/') + "//Tree//", {}},
        {"trailing \\.", base + "\\.", {}},
        {"through ..", base + "\\Sub\\..", {}},
        {"relative", "Tree", parent},
        {"relative .\\", ".\\Tree\\", parent},
        {"relative ../", "../Tree", parent + L"\\other"},
        {"relative to the drive's working directory", drive + "Tree", parent},
        {"relative to the drive's root", base.substr(2), parent},
        {"other letter case", upper(base), {}},
        {"extended-length prefix", "\\\\?\\" + base, {}},
        {"short name", ascii(short_root), {}},
    };
    // Saved so that it can be put back after each form. A relative form then does not affect the
    // next one, and the working directory does not stay inside the scratch folder, which Windows
    // would then refuse to remove.
    wchar_t working[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, working);
    for (const auto& form : forms) {
        const std::string what = std::string("roots: ") + form.form + " (" + form.root + ")";
        // A short form equal to the full path would only repeat the first form of the table, so it
        // is reported as skipped and not as passed.
        if (std::string_view(form.form) == "short name" &&
            (short_root.empty() || short_root == root)) {
            skip("roots: short name", "the file system gave the root no short name");
            continue;
        }
        // Set for the scan alone and restored right after it, before the result is looked at.
        if (!form.current.empty()) SetCurrentDirectoryW(form.current.c_str());
        const std::int32_t status = scan(form.root);
        SetCurrentDirectoryW(working);
        check(status == orvane::scan_status::ok && loaded() == want, what,
              "status " + std::to_string(status) + ", records " + listed(loaded()));
    }

    // Bit 0 stands for A, bit 1 for B and so on. The search goes down from Z to the first letter
    // whose bit is clear: with C and Z in use, Z is passed over and Y is taken.
    const DWORD drives = GetLogicalDrives();
    char missing_drive = 'Z';
    while (missing_drive > 'D' && (drives & (1u << (missing_drive - 'A'))) != 0) --missing_drive;
    // The same file gives two statuses: root_not_directory when named plainly, root_not_found once
    // a separator follows it. The store must be empty after each of these roots.
    const struct {
        const char* form;
        std::string root;
        std::int32_t status;
    } refused[] = {
        {"empty", "", orvane::scan_status::root_not_found},
        {"missing", base + "\\missing", orvane::scan_status::root_not_found},
        {"below a missing folder", base + "\\missing\\deeper", orvane::scan_status::root_not_found},
        {"below a file", base + "\\Top.txt\\below", orvane::scan_status::root_not_found},
        {"on a drive that does not exist", std::string(1, missing_drive) + ":\\Tree",
         orvane::scan_status::root_not_found},
        {"a name with '<'", base + "\\a<b", orvane::scan_status::root_not_found},
        {"a name with '|'", base + "\\a|b", orvane::scan_status::root_not_found},
        {"a wildcard", base + "\\*", orvane::scan_status::root_not_found},
        {"a file with a trailing \\", base + "\\Top.txt\\", orvane::scan_status::root_not_found},
        {"a file with a trailing /", base + "\\Top.txt/", orvane::scan_status::root_not_found},
        {"a file", base + "\\Top.txt", orvane::scan_status::root_not_directory},
        {"a file, in other letter case", base + "\\TOP.TXT",
         orvane::scan_status::root_not_directory},
    };
    for (const auto& form : refused) {
        // Puts a record in before each refused scan. Otherwise the count of 0 below could be left
        // from the case before, and would not show that this scan emptied the store.
        fill_store();
        const std::int32_t status = scan(form.root);
        check(status == form.status && orvane::get_file_count() == 0,
              std::string("roots: ") + form.form + " gives " + std::to_string(form.status),
              "status " + std::to_string(status) + ", " + std::to_string(orvane::get_file_count()) +
                  " records");
    }
}

// Names in the narrow encoding -------------------------------------------------

// A name and its bytes in each code page that the cases know; null where the
// code page cannot hold it.
struct Name {
    const wchar_t* wide;
    std::map<UINT, const char*> narrow;
};

// 1252 and 437: the ANSI and OEM code pages of an English system; 932 a code
// page of two-byte characters, whose second byte can be a backslash.
const Name names[] = {
    {L"caf\u00e9.txt",
     {{1252, "caf\xe9.txt"}, {437, "caf\x82.txt"}, {932, nullptr}, {CP_UTF8, "caf\xc3\xa9.txt"}}},
    {L"\u20ac.txt",
     {{1252, "\x80.txt"}, {437, nullptr}, {932, nullptr}, {CP_UTF8, "\xe2\x82\xac.txt"}}},
    {L"\u0436.txt",
     {{1252, nullptr}, {437, nullptr}, {932, "\x84w.txt"}, {CP_UTF8, "\xd0\xb6.txt"}}},
    {L"\u8868", {{1252, nullptr}, {437, nullptr}, {932, "\x95\\"}, {CP_UTF8, "\xe8\xa1\xa8"}}},
    // A best-fit conversion would make this "A.txt".
    {L"\u0100.txt", {{1252, nullptr}, {437, nullptr}, {932, nullptr}, {CP_UTF8, "\xc4\x80.txt"}}},
    {L"pair\U0001F600",
     {{1252, nullptr}, {437, nullptr}, {932, nullptr}, {CP_UTF8, "pair\xf0\x9f\x98\x80"}}},
};

// The code page that names are expected in now, as the cases know it: the
// file functions' code page (the C runtime in use never has a UTF-8 locale
// unless a case set one).
UINT file_code_page() { return AreFileApisANSI() ? GetACP() : GetOEMCP(); }

// Three answers: no value when the table does not know the code page, so the case is skipped; a
// null pointer when the page cannot hold the name, so the scan must end with -4; or the bytes that
// the store must hold.
std::optional<const char*> expected_bytes(const Name& name, UINT code_page) {
    const auto found = name.narrow.find(code_page);
    if (found == name.narrow.end()) return std::nullopt;
    return found->second;
}

// The name with each character outside ASCII as U+XXXX.
std::string label(const Name& name) {
    std::string out;
    for (const wchar_t* c = name.wide; *c; ++c) {
        auto code = static_cast<unsigned>(*c);
        // A high surrogate and the unit after it are joined into one code point, and `++c` steps
        // over the second unit. For D83D DE00: 0x3D shifted by 10 is 0xF400, plus 0x10000 and
        // 0x200 gives 0x1F600.
        if (code >= 0xD800 && code < 0xDC00 && c[1] != 0) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned>(*++c) - 0xDC00);
        }
        char character[12];
        std::snprintf(character, sizeof character, code < 0x80 ? "%c" : "U+%04X", code);
        out += character;
    }
    return out;
}

// A folder of the name, holding a file of the name (8 bytes, 2 lines) and
// another file.
std::wstring name_tree(const std::wstring& parent, const Name& name) {
    // The folder is called after the name's index in `names`, so `name` must be an element of that
    // array and not a copy. The root thus stays ASCII, whatever the name itself contains.
    const std::wstring root = parent + L"\\" + std::to_wstring(&name - names);
    make_file(root + L"\\" + name.wide + L"\\" + name.wide, "one\ntwo\n");
    make_file(root + L"\\" + name.wide + L"\\inner.txt", "");
    return root;
}

// The name of the file of the name, in a code page's bytes.
std::string joined(const std::string& bytes) { return bytes + "\\" + bytes; }

// A name that the code page holds: stored in its bytes, found by them, joined
// with backslashes, and usable in a root and in a path.
void representable_cases(const std::string& bytes, const std::string& what,
                         const std::wstring& root) {
    // The hardest case is code page 932, where the name is the two bytes 0x95 0x5c and the second
    // equals the separator. The joined name is 95 5c 5c 95 5c, and it has to be stored, found and
    // opened without a split inside the character.
    check_equal(scan(ascii(root)), orvane::scan_status::ok, what + ": scan");
    Records got = loaded();
    // Only the set of records is checked here, so both sides are sorted. The expected side needs
    // it too, as the order depends on the bytes: "caf" comes before the file in inner.txt's place
    // only when compared by its first differing byte, and a name starting with 0x80 comes after
    // it.
    std::sort(got.begin(), got.end(),
              [](const Record& a, const Record& b) { return a.name < b.name; });
    Records want = {{joined(bytes), 8}, {bytes + "\\inner.txt", 0}};
    std::sort(want.begin(), want.end(),
              [](const Record& a, const Record& b) { return a.name < b.name; });
    check_records(got, want, what + ": names in the code page's bytes");
    check_equal(orvane::search_file(joined(bytes).c_str()), 8,
                what + ": search_file of the joined name");
    check_equal(orvane::line_count((ascii(root) + "\\" + joined(bytes)).c_str()), 2,
                what + ": line_count of the root joined with the name");
    // The name now belongs to the root itself, so the file in it is stored under its bare name,
    // without a folder in front. It is the same file of 8 bytes.
    const std::int32_t status = scan(ascii(root) + "\\" + bytes);
    check(status == orvane::scan_status::ok && orvane::search_file(bytes.c_str()) == 8,
          what + ": the name in the root",
          "status " + std::to_string(status) + ", records " + listed(loaded()));
}

// A name that the code page cannot hold ends the scan with -4 where the walk
// meets it: the records before it stay, none from it on.
void unrepresentable_cases(const Name& name, const std::string& what, const std::wstring& parent) {
    // The name is placed twice, as a file in m and as a folder at the top, so the walk may meet it
    // at either. In a listing sorted by name, one that sorts between a.txt and m leaves only
    // a.txt, and one that sorts after z.txt leaves a.txt and m\b.txt.
    const std::wstring root = make_tree(parent + L"\\bad" + std::to_wstring(&name - names),
                                        {{L"a.txt", 1}, {L"m\\b.txt", 2}, {L"z.txt", 3}});
    make_file(root + L"\\m\\" + name.wide, "x");
    make_file(root + L"\\" + name.wide + L"\\inner.txt", "yy");
    const std::int32_t status = scan(ascii(root));
    check_equal(status, orvane::scan_status::other_failure, what + ": scan ends with -4");
    // The expected records come from a fresh listing cut at the same name, so this check holds
    // whatever order the file system lists in.
    check_records(loaded(), walk_order(root, name.wide),
                  what + ": the records before it in walk order stay");
}

void encoding_cases() {
    const std::wstring parent = scratch + L"\\names";
    // Read before the cases further down switch the file functions or the locale, so it is the
    // encoding in which the loop's scans run.
    const UINT code_page = file_code_page();
    for (const Name& name : names) {
        const std::string what =
            "names: " + label(name) + " in code page " + std::to_string(code_page);
        const std::optional<const char*> bytes = expected_bytes(name, code_page);
        if (!bytes) {
            skip(what, "not a code page of these cases");
        } else if (*bytes != nullptr) {
            representable_cases(*bytes, what, name_tree(parent, name));
        } else {
            unrepresentable_cases(name, what, parent);
        }
    }

    // The name_tree of one name, scanned while the encoding is that of
    // `code_page`: loaded in its bytes there, or ended with -4.
    const Name& accented = names[0];
    // The first name again, because its bytes differ between 1252, 437 and UTF-8: the stored bytes
    // tell which encoding the scan used. Its files are made again if the loop has already made
    // them.
    const std::wstring root = name_tree(parent, accented);
    const auto check_scan_in = [&](UINT code_page, std::int32_t status, const std::string& what) {
        // The status is handed in because the scan has to run while the encoding is switched, and
        // the switch may be undone by now. The store still holds that scan's records, so they can
        // be searched here.
        const std::optional<const char*> bytes = expected_bytes(accented, code_page);
        if (!bytes) {
            skip(what, "code page " + std::to_string(code_page) + " is not one of these cases");
        } else if (*bytes == nullptr) {
            check_equal(status, orvane::scan_status::other_failure, what);
        } else {
            check(status == orvane::scan_status::ok &&
                      orvane::search_file(joined(*bytes).c_str()) == 8,
                  what, "status " + std::to_string(status) + ", records " + listed(loaded()));
        }
    };

    // The file functions switched to the OEM code page take the narrow
    // encoding with them.
    SetFileApisToOEM();
    const std::int32_t oem_status = scan(ascii(root));
    // The switch holds for the whole process, so it is undone right after the scan. Later tables
    // ask file_code_page again and expect the ANSI code page.
    SetFileApisToANSI();
    check_scan_in(GetOEMCP(), oem_status,
                  "names: " + label(accented) + " with the file functions in the OEM code page " +
                      std::to_string(GetOEMCP()));

    // The C runtime's locale decides only when its code page is UTF-8.
    const char* other_locale = GetACP() == 1251 ? ".1252" : ".1251";
    if (setlocale(LC_ALL, other_locale) == nullptr) {
        skip("names: a C runtime locale of another code page", "the C runtime refused it");
    } else {
        check_scan_in(GetACP(), scan(ascii(root)),
                      "names: " + label(accented) + " under a C runtime locale of code page " +
                          (other_locale + 1) + ", in the ANSI code page");
    }
    // Back to the locale a program starts with. If the next setlocale is refused it changes
    // nothing, so the run goes on in "C".
    setlocale(LC_ALL, "C");
    if (setlocale(LC_ALL, ".UTF-8") == nullptr) {
        skip("names: a UTF-8 locale of the C runtime",
             "this C runtime (msvcrt.dll) has no UTF-8 locale");
    } else {
        check_scan_in(CP_UTF8, scan(ascii(root)),
                      "names: " + label(accented) + " under a UTF-8 locale of the C runtime");
    }
    // A UTF-8 locale left in place would change the narrow encoding for the tables that follow,
    // while file_code_page would still name the ANSI page.
    setlocale(LC_ALL, "C");

    // An unpaired surrogate is what UTF-8 cannot hold.
    const std::wstring lone = parent + L"\\lone\\a\xD800.txt";
    fs::create_directories(fs::path(parent + L"\\lone"));
    // make_file is not used here because it throws when a file cannot be created. A file system
    // that refuses such a name is a reason to skip, not a failure.
    const HANDLE file =
        CreateFileW(lone.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        skip("names: an unpaired surrogate", "the file system cannot store one in a name");
    } else {
        CloseHandle(file);
        const std::int32_t lone_status = scan(ascii(parent + L"\\lone"));
        check_equal(lone_status, orvane::scan_status::other_failure,
                    "names: an unpaired surrogate ends the scan with -4");
    }
}

// The root argument is decoded in the narrow encoding, strictly.
void root_bytes_cases() {
    const UINT code_page = file_code_page();
    const std::wstring parent = scratch + L"\\root-bytes";
    make_tree(parent + L"\\caf\u00e9", {{L"in.txt", 2}});
    // The bytes 0xc3 0xa9 are one accented letter in UTF-8 but two other characters in 1252, 437
    // and 932. There the root decodes without error to a folder that does not exist, hence
    // root_not_found and no exception.
    const std::string utf8_root = ascii(parent) + "\\caf\xc3\xa9";
    check_equal(
        scan(utf8_root),
        code_page == CP_UTF8 ? orvane::scan_status::ok : orvane::scan_status::root_not_found,
        "root bytes: a UTF-8 root names the folder only where the encoding is UTF-8");

    // In 932 the byte 0x81 opens a two-byte character and nothing follows it; in UTF-8 the byte
    // 0xff never occurs. Other code pages have no entry and skip the case.
    const std::map<UINT, const char*> invalid = {{932, "\\a\x81"}, {CP_UTF8, "\\a\xff"}};
    const auto found = invalid.find(code_page);
    if (found == invalid.end()) {
        skip("root bytes: bytes invalid in the narrow encoding",
             "code page " + std::to_string(code_page) + " maps every byte");
        return;
    }
    // The store must hold something first, so that the count of 0 in the handler shows that the
    // scan emptied it before it threw.
    fill_store();
    const std::string what = "root bytes: " + shown(found->second) + " in code page " +
                             std::to_string(code_page) + " raises std::system_error";
    try {
        scan(ascii(parent) + found->second);
        // Reached only when the scan returned normally, so that a missing exception counts as a
        // failure.
        check(false, what, "nothing was raised");
    } catch (const std::system_error& error) {
        check(orvane::get_file_count() == 0, what + ", with the store empty", error.what());
    }
}

// Links -----------------------------------------------------------------------

bool is_reparse_point(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the reparse bit among them. Without the first
    // comparison a missing path would pass for a link.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Makes `link` a junction to the folder `target`.
bool make_junction(const std::wstring& link, const std::wstring& target) {
    // A junction begins as an empty folder, to which the reparse data is then attached. `target`
    // must be an absolute path, since it is only given a prefix here.
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    // The first flag is what lets CreateFileW open a folder at all. The second opens the folder
    // itself and not what a reparse point on it leads to.
    const HANDLE folder =
        CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    const std::wstring substitute = L"\\??\\" + target;
    const auto bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    // Room for 16 bytes of header and fields, the name, and two terminators, one for the name and
    // one for the empty print name. A substitute name of 20 characters has 40 bytes: the buffer
    // takes 60, the data length is 52 and the print name starts at 42.
    std::vector<char> buffer(16 + bytes + 2 * sizeof(wchar_t), 0);
    // Writes as many bytes as the type of `value` has, so the casts at the calls set the width of
    // each field. The two bytes at offset 6 are not written and stay 0 from the buffer's start.
    const auto put = [&](std::size_t at, auto value) {
        std::memcpy(&buffer[at], &value, sizeof value);
    };
    put(0, static_cast<DWORD>(IO_REPARSE_TAG_MOUNT_POINT));
    put(4, static_cast<WORD>(buffer.size() - 8));         // the data after the header
    put(8, static_cast<WORD>(0));                         // substitute name: offset
    put(10, bytes);                                       // and length
    put(12, static_cast<WORD>(bytes + sizeof(wchar_t)));  // print name: offset
    put(14, static_cast<WORD>(0));                        // and length
    std::memcpy(&buffer[16], substitute.data(), bytes);
    DWORD returned = 0;
    const BOOL made =
        DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    CloseHandle(folder);
    // A successful call is not enough: the folder must also show as a reparse point. Otherwise the
    // case would test a plain empty folder, so link_cases skips it.
    return made && is_reparse_point(link);
}

void link_cases() {
    const std::wstring root =
        make_tree(scratch + L"\\links", {{L"dir\\inside.txt", 4}, {L"file.txt", 9}});
    constexpr DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    const struct {
        const char* kind;
        // Run from the loop, one at a time, and not while the table is built, so each scan sees
        // only the links made up to then.
        std::function<bool()> make;
        // Links stay in the tree for the rows that follow. That works because links to folders add
        // no records and the link to a file is in the last row; a row after it would have to
        // expect its record as well.
        Records want;  // beyond the two files
    } links[] = {
        {"a junction to a folder in the tree",
         [&] { return make_junction(root + L"\\junction", root + L"\\dir"); },
         {}},
        {"a symbolic link to a folder in the tree",
         [&] {
             return CreateSymbolicLinkW((root + L"\\dirlink").c_str(), (root + L"\\dir").c_str(),
                                        SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged) &&
                    is_reparse_point(root + L"\\dirlink");
         },
         {}},
        {"a symbolic link to a file in the tree",
         [&] {
             return CreateSymbolicLinkW((root + L"\\filelink").c_str(),
                                        (root + L"\\file.txt").c_str(), unprivileged) &&
                    is_reparse_point(root + L"\\filelink");
         },
         {{"file.txt", 9}}},
    };
    for (const auto& link : links) {
        const std::string what = std::string("links: ") + link.kind;
        if (!link.make()) {
            skip(what, "the file system made no reparse point (error " +
                           std::to_string(GetLastError()) + ")");
            continue;
        }
        check_equal(scan(ascii(root)), orvane::scan_status::ok, what + ": scan");
        // The link to the file is stored under its target's name, so the last row expects file.txt
        // twice, each time with 9 bytes. The two records are equal, so their order after the sort
        // does not matter.
        Records want = {{"dir\\inside.txt", 4}, {"file.txt", 9}};
        want.insert(want.end(), link.want.begin(), link.want.end());
        Records got = loaded();
        const auto by_name = [](const Record& a, const Record& b) { return a.name < b.name; };
        std::sort(got.begin(), got.end(), by_name);
        std::sort(want.begin(), want.end(), by_name);
        check_records(got, want, what + ": not entered, and a file link named as its target");
    }
}

// line_count ------------------------------------------------------------------

std::string repeated(std::string_view part, std::size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (std::size_t at = 0; at < times; ++at) out += part;
    return out;
}

void line_count_cases() {
    const std::wstring folder = scratch + L"\\lines";
    fs::create_directories(fs::path(folder));
    // What the text stream reads: CR LF as LF, and nothing from a Ctrl-Z on.
    const std::string ctrl_z = "\x1a";
    // Ctrl-Z is joined on as a string of its own because a hex escape takes every hex digit after
    // it: "\x1ac" would be read as one escape and lose the letter. The rows follow two rules: a CR
    // alone ends no line, and text after the last end counts as a line.
    const struct {
        const char* what;
        // Keeps its length, so NUL bytes can be part of a case. The last row has 6 bytes, a, NUL,
        // b, CR, LF, NUL: one ended line and a final one holding just the NUL, which makes 2.
        std::string bytes;
        std::int32_t lines;
    } files[] = {
        {"CR LF ends", "a\r\nb\r\n", 2},
        {"CR LF, no final end", "a\r\nb", 2},
        {"CR LF alone", "\r\n", 1},
        {"lone CRs", "a\rb\rc\r", 1},
        {"a lone CR", "\r", 1},
        {"CR CR LF", "a\r\r\nb\n", 2},
        {"CR at the end after lines", "a\r\nb\r", 2},
        {"Ctrl-Z ends the text", "a\nb\n" + ctrl_z + "c\nd\n", 2},
        {"Ctrl-Z at the end", "a\nb\n" + ctrl_z, 2},
        {"Ctrl-Z inside a line", "a\nb" + ctrl_z + "c\n", 2},
        {"Ctrl-Z first", ctrl_z + "\n\n", 0},
        {"CR LF over many blocks", repeated("line\r\n", 200000), 200000},
        {"CR LF over many blocks, then Ctrl-Z", repeated("x\r\n", 300000) + ctrl_z + "y\nz\n",
         300000},
        {"NUL bytes", std::string("a\0b\r\n\0", 6), 2},
    };
    // Numbers the files, because the descriptions in the table contain characters and spaces that
    // are no use as file names.
    int number = 0;
    for (const auto& file : files) {
        const std::wstring path = folder + L"\\" + std::to_wstring(number++) + L".txt";
        make_file(path, file.bytes);
        check_equal(orvane::line_count(ascii(path).c_str()), file.lines,
                    std::string("line_count: ") + file.what);
    }

    const std::wstring text = folder + L"\\shared.txt";
    make_file(text, "one\r\ntwo\r\nthree\r\n");
    check_equal(orvane::line_count(replaced(ascii(text), '\\', '/').c_str()), 3,
                "line_count: a path with forward slashes");

    // Another handle that writes the file, sharing it, does not stop a count;
    // one that shares nothing does.
    const auto held = [&](DWORD access, DWORD share) {
        const HANDLE other =
            CreateFileW(text.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
        if (other == INVALID_HANDLE_VALUE) return std::int32_t{-100};  // no other handle
        // The count must run while `other` is open, since its share mode is what the case tests.
        const std::int32_t lines = orvane::line_count(ascii(text).c_str());
        CloseHandle(other);
        return lines;
    };
    // Windows lets a second open succeed only if its own share mode allows the access that the
    // first handle has. A result of 3 therefore shows that line_count opens the file with writing
    // shared.
    check_equal(held(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE), 3,
                "line_count: a file another handle writes, sharing it");
    check_equal(held(GENERIC_READ, 0), orvane::line_count_cannot_open,
                "line_count: a file another handle holds without sharing");

    const struct {
        const char* what;
        std::string path;
    } unopenable[] = {
        {"a folder", ascii(folder)},
        {"a folder, trailing \\", ascii(folder) + "\\"},
        {"a missing file", ascii(folder) + "\\missing.txt"},
        {"an empty path", ""},
        {"a name with '<'", ascii(folder) + "\\a<b"},
    };
    for (const auto& path : unopenable) {
        check_equal(orvane::line_count(path.path.c_str()), orvane::line_count_cannot_open,
                    std::string("line_count: ") + path.what);
    }
}

// Workers ---------------------------------------------------------------------

// Runs `scan` with the process, and so the walk, held to one CPU.
template <typename Scan>
std::optional<std::int32_t> on_one_worker(Scan&& scan) {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
    // Keeps the lowest set bit: a mask of 1100 in binary gives 0100. It is taken from the
    // process's own mask because CPU 0 need not be among those that the process may use.
    const DWORD_PTR lowest = process & (~process + 1);
    if (!SetProcessAffinityMask(GetCurrentProcess(), lowest)) return std::nullopt;
    std::optional<std::int32_t> status;
    // The scan runs only if the runtime reports a single CPU as well. Where it does not follow the
    // mask, the result stays empty and the caller learns that nothing was tested.
    if (std::thread::hardware_concurrency() == 1) status = scan();
    SetProcessAffinityMask(GetCurrentProcess(), process);
    return status;
}

void worker_cases() {
    // With one CPU the two sides of the comparison would be the same run, so there would be
    // nothing to compare.
    const unsigned cpus = std::thread::hardware_concurrency();
    if (cpus < 2) {
        skip("workers", "this process may use one CPU only");
        return;
    }
    Tree files;
    for (int top = 0; top < 6; ++top) {
        for (int mid = 0; mid < 4; ++mid) {
            for (int leaf = 0; leaf < 6; ++leaf) {
                const std::wstring name = L"d" + std::to_wstring(top) + L"\\e" +
                                          std::to_wstring(mid) + L"\\f" + std::to_wstring(leaf);
                // The three digits of the size spell the path, so d3\e1\f4 has 314 bytes. A record
                // that got another file's size shows up in the comparison.
                files.push_back({name, static_cast<std::size_t>(top * 100 + mid * 10 + leaf)});
            }
            files.push_back({L"d" + std::to_wstring(top) + L"\\g" + std::to_wstring(mid), 1});
        }
    }
    const std::wstring root = make_tree(scratch + L"\\workers", files);
    const std::string what = "workers: " + std::to_string(cpus) + " and 1";

    std::vector<std::pair<std::int32_t, Records>> all;
    // Braces evaluate from left to right, so each scan has finished before loaded() reads its
    // records. Three rounds give the workers a chance to finish in different orders, which must
    // not change the result.
    for (int round = 0; round < 3; ++round) all.push_back({scan(ascii(root)), loaded()});
    check(all[0].first == orvane::scan_status::ok && all[0].second == walk_order(root),
          what + ": all workers load the tree in walk order", listed(all[0].second));
    check(all[1] == all[0] && all[2] == all[0], what + ": repeated scans load the same records");
    const std::optional<std::int32_t> one = on_one_worker([&] { return scan(ascii(root)); });
    if (!one) {
        skip(what + ": one worker", "the process could not be held to one CPU");
        return;
    }
    check(*one == orvane::scan_status::ok && loaded() == all[0].second,
          what + ": one worker loads the same records", listed(loaded()));

    // A name that the code page cannot hold, in the middle of the tree.
    const UINT code_page = file_code_page();
    const Name* bad = nullptr;
    for (const Name& name : names) {
        const std::optional<const char*> bytes = expected_bytes(name, code_page);
        // A code page outside the table gives no value for any name, and UTF-8 holds them all. In
        // both cases `bad` stays null and the rest is skipped.
        if (bytes && *bytes == nullptr) bad = &name;
    }
    if (bad == nullptr) {
        skip(what + ": a scan that ends with -4",
             "code page " + std::to_string(code_page) + " holds every name of these cases");
        return;
    }
    // With several workers, folders that come after this one in walk order may already have been
    // listed when the name is met. Their records must not reach the store, whose contents have to
    // end just before the name.
    const std::wstring bad_file = root + L"\\d3\\e1\\" + bad->wide;
    make_file(bad_file, "z");
    const std::int32_t many = scan(ascii(root));
    const Records many_records = loaded();
    const std::optional<std::int32_t> single = on_one_worker([&] { return scan(ascii(root)); });
    check(many == orvane::scan_status::other_failure && many_records == walk_order(root, bad->wide),
          what + ": all workers stop at the name, in walk order", listed(many_records));
    // An empty result counts as a failure here and not as a skip, because the process could be
    // held to one CPU a moment ago. The test of `single` also has to come before it is read.
    check(single && *single == many && loaded() == many_records,
          what + ": one worker stops at the same place", listed(loaded()));
    DeleteFileW(bad_file.c_str());
}

// Attributes and sizes --------------------------------------------------------

void attribute_and_size_cases() {
    const std::wstring root =
        make_tree(scratch + L"\\attributes",
                  {{L"hidden.txt", 1}, {L"system.txt", 2}, {L".dot", 3}, {L"plain.txt", 4}});
    SetFileAttributesW((root + L"\\hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
    SetFileAttributesW((root + L"\\system.txt").c_str(),
                       FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN);
    check(scan(ascii(root)) == orvane::scan_status::ok && orvane::get_file_count() == 4 &&
              orvane::search_file("hidden.txt") == 1 && orvane::search_file("system.txt") == 2,
          "attributes: hidden and system files are loaded", listed(loaded()));

    // A sparse file past 4 GiB, where the platform makes one cheaply.
    const std::wstring large = scratch + L"\\large";
    const std::wstring path = make_tree(large, {{L"small.txt", 3}}) + L"\\big.bin";
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD returned = 0;
    // The result is not looked at. If the file cannot be made sparse, setting its end either still
    // works or fails, and a failure leads to the skip below.
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    // 5368709121 bytes. Cut to 32 bits this would be 1073741825, so a size that lost its high half
    // cannot pass. The shift is done in 64 bits, as 5 shifted by 30 does not fit in an int.
    constexpr std::int64_t big = (std::int64_t{5} << 30) + 1;
    LARGE_INTEGER end;
    end.QuadPart = big;
    const bool made = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    CloseHandle(file);
    if (!made) {
        skip("sizes: a file of 5 GiB", "the file system would not make one");
        return;
    }
    // The same size is checked by name, as the maximum and in the sum, where small.txt adds 3
    // bytes for a total of 5368709124.
    check(scan(ascii(large)) == orvane::scan_status::ok && orvane::search_file("big.bin") == big &&
              orvane::max_file() == big && orvane::get_total_bytes() == big + 3,
          "sizes: a file of 5 GiB keeps its size", listed(loaded()));
    DeleteFileW(path.c_str());
}

// Runs and their copies -------------------------------------------------------

// The copies of this program that run under other code pages, built beside it.
const wchar_t* const copies[] = {L"core_cases_cp932.exe", L"core_cases_utf8.exe"};

// The copies are looked for beside this program, wherever it was started from.
std::wstring own_folder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(std::wstring(path, length)).parent_path().wstring();
}

void run_copy(const std::wstring& program) {
    // The file lies in this process's scratch folder and carries the copy's name, so the two
    // copies do not share one. The copy has a scratch folder of its own, named by its process id.
    const std::wstring counts = scratch + L"\\counts-" + fs::path(program).stem().wstring();
    // The program's path comes first because it becomes argv[0], which gives the copy the three
    // arguments that main looks for. The string is not const because CreateProcessW may write to
    // the command line it is given.
    std::wstring command = L"\"" + program + L"\" --counts \"" + counts + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The copy writes to the same output through the inherited handle. Lines still in this
    // process's buffer would otherwise come out after the copy's.
    std::fflush(stdout);
    const std::string what = "copy " + ascii(fs::path(program).filename().wstring());
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
        check(false, what, "could not be started (error " + std::to_string(GetLastError()) + ")");
        return;
    }
    // Waiting keeps the copies one after the other and their lines apart. The exit code is not
    // read: whether a copy came to its end is judged by its counts file, which it writes last.
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // -1 means no results yet. It stays when the file is missing, as after a crash, and is put
    // back when fewer than three numbers were read, because `passed` may have been set by then.
    Tally copy{-1, -1, -1};
    if (FILE* file = _wfopen(counts.c_str(), L"r")) {
        if (std::fscanf(file, "%d %d %d", &copy.passed, &copy.failed, &copy.skipped) != 3) {
            copy.passed = -1;
        }
        std::fclose(file);
    }
    if (copy.passed < 0) {
        check(false, what, "ended without its results");
        return;
    }
    tally.passed += copy.passed;
    tally.failed += copy.failed;
    tally.skipped += copy.skipped;
}

void run_tables() {
    const std::pair<const char*, void (*)()> tables[] = {
        {"separators", separator_cases}, {"roots", root_cases},
        {"names", encoding_cases},       {"root bytes", root_bytes_cases},
        {"links", link_cases},           {"line_count", line_count_cases},
        {"workers", worker_cases},       {"attributes and sizes", attribute_and_size_cases},
    };
    for (const auto& [name, table] : tables) {
        // An exception ends only the table it came from, which costs one failure in place of its
        // remaining cases. The other tables still run.
        try {
            table();
        } catch (const std::exception& error) {
            check(false, std::string(name) + ": the table ran to its end", error.what());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Plain line feeds on the way out, as the closing line is read.
    _setmode(_fileno(stdout), _O_BINARY);
    // Null in the main run, the path of the counts file in a copy. Every difference between the
    // two further down hangs on this pointer.
    const char* counts = argc == 3 && std::strcmp(argv[1], "--counts") == 0 ? argv[2] : nullptr;
    tag = "cp" + std::to_string(GetACP());
    std::printf("[%s] ANSI code page %u, OEM code page %u, %u CPUs\n", tag.c_str(), GetACP(),
                GetOEMCP(), std::thread::hardware_concurrency());

    wchar_t temporary[MAX_PATH];
    GetTempPathW(MAX_PATH, temporary);
    // GetTempPathW returns a path that ends in a backslash, so none is added. The process id keeps
    // runs at the same time apart, and the removal below clears what an earlier process with the
    // same id may have left.
    scratch = std::wstring(temporary) + L"orvane-cases-" + std::to_wstring(GetCurrentProcessId());
    std::error_code ignored;
    fs::remove_all(fs::path(scratch), ignored);
    fs::create_directories(fs::path(scratch));

    run_tables();
    // Copies must not do this themselves, or each would start copies again without end.
    if (counts == nullptr) {
        for (const wchar_t* copy : copies) run_copy(own_folder() + L"\\" + copy);
    }
    // Has to come after the copies, whose counts files lie in this folder. In a copy it removes
    // the copy's own folder, so the file written below, in the main run's folder, is not affected.
    fs::remove_all(fs::path(scratch), ignored);

    if (counts != nullptr) {
        if (FILE* file = std::fopen(counts, "w")) {
            // run_copy reads three numbers in this order, so both ends must change together. A
            // copy leaves the closing line to the main run, which prints the sums.
            std::fprintf(file, "%d %d %d\n", tally.passed, tally.failed, tally.skipped);
            std::fclose(file);
        }
    } else {
        std::printf("%d passed, %d failed", tally.passed, tally.failed);
        if (tally.skipped > 0) std::printf(", %d skipped", tally.skipped);
        std::printf("\n");
    }
    return tally.failed == 0 ? 0 : 1;
}
