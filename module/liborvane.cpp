// Python bindings: conversions only. Every function calls exactly one core
// function of the file index; get_files builds its list from the records.
#include <pybind11/pybind11.h>

#include "../index/file_index.hpp"

namespace py = pybind11;

namespace {

// A fresh list of fresh str objects, one per record in the current order.
// A name that is not valid UTF-8 raises UnicodeDecodeError and nothing is
// returned in part.
py::list get_files() {
    const std::vector<orvane::FileRecord>& records = orvane::file_list();
    py::list names(records.size());
    for (std::size_t position = 0; position < records.size(); ++position) {
        const std::string_view name = records[position].name;
        names[position] = py::str(name.data(), name.size());
    }
    return names;
}

}  // namespace

PYBIND11_MODULE(liborvane, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Python bindings for liborvane file metadata analyzer";

    m.def("populate_data", &orvane::populate_data, "Scan directory and load metadata");
    m.def("get_file_count", &orvane::get_file_count, "Return number of loaded files");
    m.def("get_total_bytes", &orvane::get_total_bytes, "Return total byte size of loaded files");
    m.def("sort_file_on_byte", &orvane::sort_file_on_byte, "Sort files by size(Ascending)");
    m.def("sort_file_on_name", &orvane::sort_file_on_name, "Sort files by name(a-z)");
    m.def("search_file", &orvane::search_file, "Search a file by name");
    m.def("max_file", &orvane::max_file, "Return largest file(based on size)");
    m.def("line_count", &orvane::line_count, "Count lines in a file");
    m.def("get_file_name", &orvane::get_file_name, "Returns the name of the file");
    m.def("get_file_size", &orvane::get_file_size, "Returns the size of the file");
    m.def("get_files", &get_files, "Returns a list of scanned files");
}
