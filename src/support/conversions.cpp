// Conversions between Python's str and UTF-8 (every str survives the round
// trip), file-system names, and `str.lower()`.
#include "orvo/python.hpp"

namespace orvo {

// Decoding with "surrogatepass" reads the three-byte form of a lone surrogate back as that
// surrogate, so text written by `to_utf8` returns unchanged.
nb::str to_str(std::string_view utf8) {
    PyObject *text = PyUnicode_DecodeUTF8(utf8.data(), (Py_ssize_t) utf8.size(), "surrogatepass");
    if (!text)
        throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// Anything that is not a str goes through `str()` first and is then converted as a str.
std::string to_utf8(nb::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        return to_utf8(nb::str(value));
    nb::handle text = value;
    Py_ssize_t size = 0;
    if (const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size))
        return std::string(data, (std::size_t) size);
    // Only an encoding failure falls through to the fallback; any other error is raised as it
    // stands.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        throw nb::python_error();
    PyErr_Clear();  // lone surrogates: their three-byte form
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes.is_valid())
        throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), (std::size_t) PyBytes_GET_SIZE(bytes.ptr()));
}

// Unlike `to_utf8`, a lone surrogate raises here, and `text` must already be a str.
std::string to_utf8_strict(nb::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data)
        throw nb::python_error();
    return std::string(data, (std::size_t) size);
}

nb::str joined(std::string_view head, nb::handle value) {
    PyObject *result = PyUnicode_Concat(to_str(head).ptr(), nb::str(value).ptr());
    if (!result)
        throw nb::python_error();
    return nb::steal<nb::str>(result);
}

// Each value goes through `str()`, and the parts are joined with no separator.
nb::str joined(std::initializer_list<nb::handle> values) {
    nb::list parts;
    for (nb::handle value : values)
        parts.append(nb::str(value));
    PyObject *result = PyUnicode_Join(nb::str("").ptr(), parts.ptr());
    if (!result)
        throw nb::python_error();
    return nb::steal<nb::str>(result);
}

// Decodes with Python's file-system encoding and error handler, as for names that come from the
// operating system.
nb::str path_to_str(std::string_view bytes) {
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), (Py_ssize_t) bytes.size());
    if (!text)
        throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// Pure ASCII is lowered here without Python, e.g. "ABC" gives "abc".
std::string lower(std::string_view utf8) {
    std::string result(utf8);
    bool ascii = true;
    for (char &c : result) {
        if ((unsigned char) c >= 0x80) {
            ascii = false;
            break;
        }
        if (c >= 'A' && c <= 'Z')
            c = (char) (c - 'A' + 'a');
    }
    // At the first byte of 0x80 or above, the half-lowered copy is dropped and Python's
    // `str.lower` is applied to the whole of `utf8`.
    if (ascii)
        return result;
    return to_utf8(to_str(utf8).attr("lower")());
}

}  // namespace orvo
