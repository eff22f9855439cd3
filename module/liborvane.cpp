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
// const char* (borrow_bytes below). One that holds a NUL is refused with
// ValueError, as os refuses it, rather than cut short at the NUL to name
// another path.
struct Path {
    std::string bytes;
    bool none = false;

    const char* c_str() const { return none ? nullptr : bytes.c_str(); }
};

// A name that search_file looks up, taken as a path is, but borrowed from
// the argument rather than copied into a std::string (nothing runs Python
// code during a lookup), and read up to its first NUL.
struct LookedUpName {
    const char* bytes = nullptr;
};

// A name that the store lends, or null: a new str decoded from it as strict
// UTF-8, or None, as pybind11 converts a const char*, but without first
// copying the name into a std::string.
struct LentName {
    const char* bytes;
};

// The bytes of a str (its UTF-8 bytes), bytes or bytearray argument,
// borrowed from it, or null for None where `convert` allows it: what pybind11
// takes for a const char*. False for anything else. Each of the three keeps
// a NUL after its bytes.
bool borrow_bytes(py::handle source, bool convert, const char*& bytes, Py_ssize_t& size) {
    if (!source) return false;
    PyObject* object = source.ptr();
    if (PyUnicode_Check(object)) {
        bytes = PyUnicode_AsUTF8AndSize(object, &size);  // kept by the str
        if (bytes == nullptr) PyErr_Clear();             // not encodable: not this argument
        return bytes != nullptr;
    }
    if (PyBytes_Check(object)) {
        bytes = PyBytes_AS_STRING(object);
        size = PyBytes_GET_SIZE(object);
    } else if (PyByteArray_Check(object)) {
        bytes = PyByteArray_AS_STRING(object);
        size = PyByteArray_GET_SIZE(object);
    } else if (source.is_none() && convert) {
        bytes = nullptr;
        size = 0;
    } else {
        return false;
    }
    return true;
}

}  // namespace

namespace pybind11::detail {

// A path is copied: the signal handlers that a scan or a line count runs
// may change a bytearray that was passed.
template <>
struct type_caster<Path> {
    PYBIND11_TYPE_CASTER(Path, const_name("str"));

    bool load(handle source, bool convert) {
        const char* bytes;
        Py_ssize_t size;
        if (!borrow_bytes(source, convert, bytes, size)) return false;
        value.none = bytes == nullptr;
        if (value.none) return true;
        value.bytes.assign(bytes, static_cast<std::size_t>(size));
        if (value.bytes.find('\0') != std::string::npos) throw value_error("embedded null byte");
        return true;
    }
};

template <>
struct type_caster<LookedUpName> {
    PYBIND11_TYPE_CASTER(LookedUpName, const_name("str"));

    bool load(handle source, bool convert) {
        Py_ssize_t size;
        return borrow_bytes(source, convert, value.bytes, size);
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

LentName get_file_name(std::int32_t position) { return {orvane::get_file_name(position)}; }

// The queries of one record (search_file, get_file_name, get_file_size) are
// called once per record, often over many in a loop, and pybind11's
// dispatcher costs about as much as the query itself. So each of them is a
// function of the interpreter's own fast calling convention: a call with
// one positional argument that pybind11's caster takes goes straight to the
// core, its result cast as pybind11 casts it, and any other call goes to the
// same function bound by pybind11, which answers it (or raises) exactly as
// it would have. The docstring is that function's too.
//
// The pybind11 binding that a function falls back on is the function's own
// `self`, as it is of every function that pybind11 binds: the record of the
// binding, made for this module in this interpreter, which pybind11's
// dispatcher answers from. Only the dispatcher, code that every pybind11
// binding of the process shares, is kept aside. A function thus pickles as
// pybind11's do (by its module and name), and a module imported again in
// another interpreter leaves this one's functions as they were.
template <typename Function>
struct Unary;
template <typename Result, typename Argument>
struct Unary<Result (*)(Argument)> {
    using result = Result;
    using argument = Argument;
};

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
FastCall pybind11_dispatcher = nullptr;

template <auto function>
PyObject* call_unary(PyObject* binding, PyObject* const* arguments, Py_ssize_t count,
                     PyObject* keywords) {
    using Signature = Unary<decltype(function)>;
    if (count == 1 && keywords == nullptr) {
        py::detail::make_caster<typename Signature::argument> argument;
        if (argument.load(arguments[0], true)) {
            try {
                return py::detail::make_caster<typename Signature::result>::cast(
                           function(py::detail::cast_op<typename Signature::argument>(argument)),
                           py::return_value_policy::move, nullptr)
                    .ptr();
            } catch (py::error_already_set& error) {
                error.restore();
                return nullptr;
            }
        }
    }
    return pybind11_dispatcher(binding, arguments, count, keywords);
}

// Adds `function` to `module` as call_unary over its pybind11 binding.
template <auto function>
void def_unary(py::module_& module, const char* name, const char* doc) {
    const py::cpp_function bound(function, py::name(name), py::scope(module),
                                 py::sibling(py::none()), doc);
    PyObject* binding = PyCFunction_GET_SELF(bound.ptr());
    pybind11_dispatcher = reinterpret_cast<FastCall>(
        reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(bound.ptr())));
    // The same in every interpreter: the name, the call, and the text that
    // pybind11 renders for the same signature.
    static const std::string rendered_doc = py::str(bound.attr("__doc__"));
    static PyMethodDef definition = {
        name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_unary<function>)),
        METH_FASTCALL | METH_KEYWORDS, rendered_doc.c_str()};
    PyObject* fast = PyCFunction_NewEx(&definition, binding, module.attr("__name__").ptr());
    if (fast == nullptr) throw py::error_already_set();
    module.add_object(name, py::reinterpret_steal<py::object>(fast));
}

}  // namespace

PYBIND11_MODULE(liborvane, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Python bindings for liborvane file metadata analyzer";

    m.def("populate_data", &populate_data, "Scan directory and load metadata");
    m.def("get_file_count", &orvane::get_file_count, "Return number of loaded files");
    m.def("get_total_bytes", &orvane::get_total_bytes, "Return total byte size of loaded files");
    m.def("sort_file_on_byte", &orvane::sort_file_on_byte, "Sort files by size(Ascending)");
    m.def("sort_file_on_name", &orvane::sort_file_on_name, "Sort files by name(a-z)");
    def_unary<&search_file>(m, "search_file", "Search a file by name");
    m.def("max_file", &orvane::max_file, "Return largest file(based on size)");
    m.def("line_count", &line_count, "Count lines in a file");
    def_unary<&get_file_name>(m, "get_file_name", "Returns the name of the file");
    def_unary<&orvane::get_file_size>(m, "get_file_size", "Returns the size of the file");
    m.def("get_files", &get_files, "Returns a list of scanned files");
}
