// The console: every text shown made a console text (lone surrogates as
// U+FFFD, what the output cannot encode escaped), text from elsewhere with
// its control characters made visible, printing and reading a line through
// Python's own `print` and `input`.
#include "orvo/python.hpp"

namespace orvo {

namespace {

nb::object builtin(const char *name) { return module("builtins").attr(name); }

// Whether `encoding` names UTF-8, which holds every text but a lone surrogate.
bool is_utf8(const char *encoding) {
    return PyOS_stricmp(encoding, "utf-8") == 0 || PyOS_stricmp(encoding, "utf8") == 0 ||
           PyOS_stricmp(encoding, "utf_8") == 0;
}

// `text` (a new reference, taken) as `sys.stdout` can write it: what its
// encoding cannot hold written as a backslash escape, as the error handler
// "backslashreplace" writes it. The text as it stands where the stream names
// no encoding, one that holds it all, or one that Python does not know. A new
// reference, or nullptr with the error set. On the plain C API, without
// handlers, for the spinner's worker.
PyObject *encodable_new(PyObject *text) {
    if (PyUnicode_IS_ASCII(text))
        return text;
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None)
        return text;
    PyObject *encoding = PyObject_GetAttrString(out, "encoding");
    if (!encoding) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            Py_DECREF(text);
            return nullptr;
        }
        PyErr_Clear();  // a stream of str alone
        return text;
    }
    const char *name = PyUnicode_Check(encoding) ? PyUnicode_AsUTF8(encoding) : nullptr;
    PyObject *shown = text;
    if (!name) {
        PyErr_Clear();  // no encoding named (None), or a name that is not text
    } else if (!is_utf8(name)) {
        PyObject *bytes = PyUnicode_AsEncodedString(text, name, "strict");
        if (!bytes && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            PyErr_Clear();
            bytes = PyUnicode_AsEncodedString(text, name, "backslashreplace");
            shown =
                bytes ? PyUnicode_Decode(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), name, "replace") : nullptr;
            Py_DECREF(text);
        } else if (!bytes && PyErr_ExceptionMatches(PyExc_LookupError)) {
            PyErr_Clear();  // an encoding Python does not know: the stream's own error, if any
        } else if (!bytes) {
            Py_DECREF(text);
            shown = nullptr;
        }
        Py_XDECREF(bytes);
    }
    Py_DECREF(encoding);
    return shown;
}

}  // namespace

PyObject *console_text_new(PyObject *value) {
    PyObject *text = PyObject_Str(value);
    if (!text || PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND)
        return text ? encodable_new(text) : nullptr;
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text), i = 0;
    auto is_surrogate = [&](Py_ssize_t at) {
        Py_UCS4 c = PyUnicode_READ(kind, data, at);
        return c >= 0xD800 && c <= 0xDFFF;
    };
    while (i < length && !is_surrogate(i))
        ++i;
    if (i == length)
        return encodable_new(text);
    PyObject *shown = PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(text));
    if (shown && PyUnicode_CopyCharacters(shown, 0, text, 0, length) >= 0) {
        for (; i < length; ++i)
            if (is_surrogate(i))
                PyUnicode_WRITE(PyUnicode_KIND(shown), PyUnicode_DATA(shown), i, 0xFFFD);
    } else {
        Py_CLEAR(shown);
    }
    Py_DECREF(text);
    return shown ? encodable_new(shown) : nullptr;
}

nb::str console_text(nb::handle value) {
    PyObject *shown = console_text_new(value.ptr());
    if (!shown)
        throw nb::python_error();
    return nb::steal<nb::str>(shown);
}

nb::str visible_text(nb::handle value) {
    nb::str text = nb::str(value);
    PyObject *source = text.ptr();
    const int kind = PyUnicode_KIND(source);
    const void *data = PyUnicode_DATA(source);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(source);
    auto hidden = [&](Py_ssize_t at) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, at);
        if (c == '\n' || c == '\t')
            return false;
        if (c == '\r')
            return at + 1 == length || PyUnicode_READ(kind, data, at + 1) != '\n';
        return c < 0x20 || (c >= 0x7F && c <= 0x9F);
    };
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < length; ++i)
        count += hidden(i);
    if (count == 0)
        return text;
    const Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(source) < 0x7F ? 0x7F : PyUnicode_MAX_CHAR_VALUE(source);
    nb::object shown = nb::steal(PyUnicode_New(length + 3 * count, widest));
    if (!shown.is_valid())
        throw nb::python_error();
    const int shown_kind = PyUnicode_KIND(shown.ptr());
    void *target = PyUnicode_DATA(shown.ptr());
    constexpr const char *digits = "0123456789abcdef";
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!hidden(i)) {
            PyUnicode_WRITE(shown_kind, target, at++, c);
            continue;
        }
        for (Py_UCS4 piece : {Py_UCS4('\\'), Py_UCS4('x'), Py_UCS4(digits[c >> 4]), Py_UCS4(digits[c & 0xF])})
            PyUnicode_WRITE(shown_kind, target, at++, piece);
    }
    return nb::steal<nb::str>(shown.release());
}

void print(std::string_view text) { builtin("print")(console_text(to_str(text))); }

void print(nb::handle value) { builtin("print")(console_text(value)); }

void print() { builtin("print")(); }

std::string read_line(nb::handle prompt) { return to_utf8(builtin("input")(console_text(prompt))); }

}  // namespace orvo
