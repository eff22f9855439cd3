// Python bindings: conversions only. Every function calls exactly one core
// function of the file index; get_files builds its list from the records.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "file_index.hpp"

namespace py = pybind11;

namespace {

// A path that populate_data and line_count read: a str (its UTF-8 bytes), a
// bytes or bytearray (its bytes), or None (null), as pybind11 converts a
// const char*. One that holds a NUL is refused with ValueError, as os
// refuses it, rather than cut short at the NUL to name another path.
struct Path {
    std::string bytes;
    bool none = false;

    const char* c_str() const { return none ? nullptr : bytes.c_str(); }
};

// A name that search_file looks up: a str (its UTF-8 bytes), a bytes or
// bytearray (its bytes), or None (null), as pybind11 converts a const char*,
// but borrowed from the argument rather than copied into a std::string: the
// buffers of all three end in a NUL that CPython keeps there, and the name
// is read up to its first NUL.
struct LookedUpName {
    const char* bytes = nullptr;
};

// A name that the store lends, or null: a new str decoded from it as strict
// UTF-8, or None, as pybind11 converts a const char*, but without first
// copying the name into a std::string.
struct LentName {
    const char* bytes;
};

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<Path> {
    PYBIND11_TYPE_CASTER(Path, const_name("str"));

    bool load(handle source, bool convert) {
        if (!source) return false;
        if (source.is_none()) {
            if (!convert) return false;
            value.none = true;
            return true;
        }
        make_caster<std::string> text;
        if (!text.load(source, convert)) return false;
        value.bytes = cast_op<std::string&&>(std::move(text));
        if (value.bytes.find('\0') != std::string::npos) throw value_error("embedded null byte");
        return true;
    }
};

template <>
struct type_caster<LookedUpName> {
    PYBIND11_TYPE_CASTER(LookedUpName, const_name("str"));

    bool load(handle source, bool convert) {
        if (!source) return false;
        PyObject* object = source.ptr();
        if (PyUnicode_Check(object)) {
            value.bytes = PyUnicode_AsUTF8AndSize(object, nullptr);  // kept by the str
            if (value.bytes == nullptr) PyErr_Clear();  // not encodable: not this argument
            return value.bytes != nullptr;
        }
        if (PyBytes_Check(object)) {
            value.bytes = PyBytes_AS_STRING(object);
        } else if (PyByteArray_Check(object)) {
            value.bytes = PyByteArray_AS_STRING(object);
        } else if (!source.is_none() || !convert) {
            return false;
        }
        return true;
    }
};

template <>
struct type_caster<LentName> {
    PYBIND11_TYPE_CASTER(LentName, const_name("str"));

    static handle cast(LentName name, return_value_policy, handle) {
        if (name.bytes == nullptr) return none().release();
        PyObject* text = PyUnicode_DecodeUTF8(
            name.bytes, static_cast<Py_ssize_t>(std::strlen(name.bytes)), nullptr);
        if (text == nullptr) throw error_already_set();
        return text;
    }
};

}  // namespace pybind11::detail

namespace {

// The check that populate_data and line_count run on their calling thread:
// it runs the interpreter's pending signal handlers (on the main thread; it
// does nothing elsewhere), and stops the call when one of them raised. The
// call then raises that exception.
bool signal_handler_raised(void*) { return PyErr_CheckSignals() != 0; }
constexpr orvane::StopCheck on_signal{signal_handler_raised, nullptr};

std::int32_t populate_data(const Path& root) {
    const std::int32_t status = orvane::populate_data(root.c_str(), on_signal);
    if (status == orvane::scan_status::stopped) throw py::error_already_set();
    return status;
}

std::int32_t line_count(const Path& path) {
    const std::int32_t lines = orvane::line_count(path.c_str(), on_signal);
    if (lines == orvane::line_count_stopped) throw py::error_already_set();
    return lines;
}

// A new str of a name, decoded as strict UTF-8, or null with the Python
// error set. A name of ASCII bytes alone, as most are, is built straight
// into its str; another is built in `buffer` first.
PyObject* str_of(const orvane::FileName& name, std::string& buffer) {
    const std::size_t size = name.size;
    if (name.ascii) {
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
        if (text != nullptr) name.copy_to(static_cast<char*>(PyUnicode_DATA(text)));
        return text;
    }
    buffer.resize(size);
    name.copy_to(buffer.data());
    return PyUnicode_DecodeUTF8(buffer.data(), static_cast<Py_ssize_t>(size), nullptr);
}

// A fresh list of fresh str objects, one per record in the current order.
// A name that is not valid UTF-8 raises UnicodeDecodeError and nothing is
// returned in part.
py::list get_files() {
    const orvane::FileList& files = orvane::file_list();
    py::list names(files.size());  // its items still null
    std::string buffer;
    for (std::size_t position = 0; position < files.size(); ++position) {
        PyObject* name = str_of(files.name(position), buffer);
        if (name == nullptr) throw py::error_already_set();  // the list goes with its names
        PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(position), name);
    }
    return names;
}

std::int64_t search_file(LookedUpName name) { return orvane::search_file(name.bytes); }

// search_file is called once per name, often over many names in a loop,
// and pybind11's dispatcher costs about as much as the lookup itself. So the
// module's search_file is a function of the interpreter's own fast calling
// convention: a call with one positional argument that converts as
// LookedUpName does goes straight to the core, and any other call goes to
// the same function bound by pybind11, which answers it (or raises) exactly
// as it would have. Its docstring is that function's too.
PyObject* search_file_bound = nullptr;  // for the life of the process, as the module's

PyObject* search_file_fast(PyObject* /*module*/, PyObject* const* arguments, Py_ssize_t count,
                           PyObject* keywords) {
    if (count == 1 && keywords == nullptr) {
        py::detail::make_caster<LookedUpName> name;
        if (name.load(arguments[0], true)) {
            return PyLong_FromLongLong(search_file(py::detail::cast_op<LookedUpName>(name)));
        }
    }
    return PyObject_Vectorcall(search_file_bound, arguments, static_cast<std::size_t>(count),
                               keywords);
}

// Adds search_file to `module` as search_file_fast, a function of the module
// as the others are (so that it pickles by its name, for one).
void add_search_file(py::module_& module) {
    py::cpp_function bound(&search_file, py::name("search_file"), py::scope(module),
                           py::sibling(py::none()), "Search a file by name");
    static const std::string doc = py::str(bound.attr("__doc__"));
    static PyMethodDef definition = {
        "search_file",
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&search_file_fast)),
        METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
    PyObject* fast = PyCFunction_NewEx(&definition, module.ptr(), module.attr("__name__").ptr());
    if (fast == nullptr) throw py::error_already_set();
    module.add_object("search_file", py::reinterpret_steal<py::object>(fast));
    search_file_bound = bound.release().ptr();
}

LentName get_file_name(std::int32_t position) { return {orvane::get_file_name(position)}; }

}  // namespace

PYBIND11_MODULE(liborvane, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Python bindings for liborvane file metadata analyzer";

    m.def("populate_data", &populate_data, "Scan directory and load metadata");
    m.def("get_file_count", &orvane::get_file_count, "Return number of loaded files");
    m.def("get_total_bytes", &orvane::get_total_bytes, "Return total byte size of loaded files");
    m.def("sort_file_on_byte", &orvane::sort_file_on_byte, "Sort files by size(Ascending)");
    m.def("sort_file_on_name", &orvane::sort_file_on_name, "Sort files by name(a-z)");
    add_search_file(m);
    m.def("max_file", &orvane::max_file, "Return largest file(based on size)");
    m.def("line_count", &line_count, "Count lines in a file");
    m.def("get_file_name", &get_file_name, "Returns the name of the file");
    m.def("get_file_size", &orvane::get_file_size, "Returns the size of the file");
    m.def("get_files", &get_files, "Returns a list of scanned files");
}
