/*
 * Glue between this extension's C++ code and Python. Argument checks turn Python values into C++
 * strings and numbers, and on a bad type they go through `wrong_type` and `raise`, which set the
 * Python error and throw `nb::python_error`. `set_error_from`, installed by `translate_errors`,
 * turns C++ exceptions back into Python errors. Text that leaves for the console passes through
 * `console_text`, which swaps lone surrogates and escapes what the stdout encoding cannot hold.
 * `publish` and `define_all` reshape a module's namespace and its `__all__`, and `def_script`
 * gives the module a `_script` entry that reads `sys.argv` before running the command.
 */
#include "orvo/python.hpp"
#include "orvo/files.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include <structmember.h>
#include <unistd.h>

namespace orvo {

using namespace nb::literals;

// --------------------------------------------------------------------- errors

void raise(nb::handle type, std::string_view message) { raise(type, to_str(message)); }

// `PyErr_SetObject` sets the pending error, and the thrown `nb::python_error` takes it over, so
// this never returns; the `string_view` overload first decodes the text with `to_str`.
void raise(nb::handle type, nb::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw nb::python_error();
}

// The message is turned into a str before the cause is restored, so that this call into Python
// runs with no error pending; `chain_error` then raises `type` chained to the restored cause.
void raise_from(nb::python_error &cause, nb::handle type, nb::handle message) {
    nb::object text = nb::str(message);
    cause.restore();
    nb::chain_error(type, "%U", text.ptr());
    throw nb::python_error();
}

// ------------------------------------------------------- native work, Ctrl-C

bool NativeWork::checkpoint() {
    // Once an error has been taken, later checkpoints return at once without taking the GIL again.
    if (error_)
        return true;
    // The GIL is taken because `PyErr_CheckSignals` runs Python signal handlers; on Ctrl-C the
    // default handler raises `KeyboardInterrupt`, which is then held in `error_`.
    nb::gil_scoped_acquire held;
    if (PyErr_CheckSignals() != 0)
        error_.emplace();  // takes the error raised
    return stopped();
}

// ------------------------------------------------------------------- values

std::optional<nb::object> field(nb::handle record, const char *name) {
    // For a dict, only the key counts: a missing key gives nullopt, while a key holding None gives
    // None. `PyDict_GetItemString` returns a borrowed reference, so `borrow` takes a new one.
    if (PyDict_Check(record.ptr())) {
        PyObject *value = PyDict_GetItemString(record.ptr(), name);
        if (!value)
            return std::nullopt;
        return nb::borrow(value);
    }
    // A record with `model_fields_set` has a field only when that set holds its name, so a field
    // left at its default reads as absent even though the attribute exists.
    if (nb::hasattr(record, "model_fields_set")) {
        nb::object given = record.attr("model_fields_set");
        // `PySequence_Contains` gives -1 on error, 0 when absent and 1 when present.
        int present = PySequence_Contains(given.ptr(), nb::str(name).ptr());
        if (present < 0)
            throw nb::python_error();
        if (!present)
            return std::nullopt;
    }
    if (!nb::hasattr(record, name))
        return std::nullopt;
    return record.attr(name);
}

bool is_exception(const nb::python_error &error) { return error.matches(PyExc_Exception); }

// A message that is not blank is returned with its control characters escaped. A blank one falls
// back: `MemoryError()` gives "out of memory", and `ValueError()` gives "ValueError".
nb::str error_text(nb::handle error) {
    nb::str text = nb::str(error);
    if (!strip(to_utf8(text)).empty())
        return visible_text(text);
    const int memory = PyObject_IsInstance(error.ptr(), PyExc_MemoryError);
    if (memory < 0)
        throw nb::python_error();
    return memory ? nb::str("out of memory") : nb::str(error.type().attr("__name__"));
}

// `PyObject_IsTrue` can fail, for example when `__bool__` raises, and that error is rethrown
// instead of being read as false.
bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

std::string type_name(nb::handle value) { return to_utf8(value.type().attr("__name__")); }

// True only when `object` is exactly of type `cls` (an instance of a subclass gives false),
// nothing of that name sits in the instance's `__dict__`, and `cls` itself defines it as a
// nanobind method whose name matches.
bool is_native_method(nb::handle object, nb::handle cls, const char *name) {
    if (object.type().ptr() != cls.ptr())
        return false;
    nb::object own = nb::getattr(object, "__dict__", nb::none());
    if (PyDict_Check(own.ptr()) && PyDict_GetItemString(own.ptr(), name))
        return false;  // put in place on the instance
    // A class's `__dict__` is a mapping proxy; a missing name raises `KeyError`, which is cleared
    // below.
    nb::object defined = nb::steal(PyMapping_GetItemString(nb::getattr(cls, "__dict__").ptr(), name));
    if (!defined.is_valid()) {
        PyErr_Clear();
        return false;  // inherited, or removed
    }
    // nanobind's functions are of a type that Python code cannot make.
    return orvo::type_name(defined) == "nb_method" && to_utf8(nb::getattr(defined, "__name__", nb::str())) == name;
}

namespace {

// Set the `OSError` (of the subclass that the error number names) of `error`
// on `path`.
void set_os_error(int error, const std::string &path) {
    // `PyErr_SetFromErrnoWithFilename` reads `errno`, so it is set first; the errno picks the
    // subclass, e.g. ENOENT gives `FileNotFoundError`.
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
}

// What a user is shown of a C++ failure that has no Python meaning.
constexpr const char *internal_failure = "an internal error stopped the operation";

// Has the signature that nanobind's exception translators take; the payload pointer is not used.
void translate(const std::exception_ptr &failure, void *) { set_error_from(failure); }

}  // namespace

void raise_os_error(int error, const std::string &path) {
    set_os_error(error, path);
    throw nb::python_error();
}

// The catch order sets the error: a Python error is restored as it was, `bad_alloc` becomes
// `MemoryError`, `OsError` becomes the matching `OSError`, and anything else becomes a
// `RuntimeError` with the fixed text, so no C++ message reaches the user.
void set_error_from(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const OsError &error) {
        set_os_error(error.error, error.path);
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, internal_failure);
    }
}

// ------------------------------------------------------------ argument checks

void wrong_type(nb::handle value, const char *name, const char *expected) {
    // Builds, for example, "argument 'path' must be str, not int" and raises it as `TypeError`;
    // this never returns.
    std::string message = "argument '";
    message += name;
    message += "' must be ";
    message += expected;
    message += ", not ";
    message += orvo::type_name(value);
    raise(PyExc_TypeError, message);
}

namespace {

// int (bool included) and float pass at once; other values pass when `numbers.Real` accepts them,
// e.g. `fractions.Fraction`.
bool is_real_number(nb::handle value) {
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))
        return true;
    nb::object real = module("numbers").attr("Real");
    return PyObject_IsInstance(value.ptr(), real.ptr()) == 1;
}

}  // namespace

// str subclasses are accepted; lone surrogates come out in their three-byte form through
// `to_utf8`.
std::string arg_str(nb::handle value, const char *name) {
    if (!PyUnicode_Check(value.ptr()))
        wrong_type(value, name, "str");
    return to_utf8(value);
}

// Takes any iterable; the first item that is not a str raises, e.g. "names must hold str, not
// int".
std::vector<std::string> str_items(nb::handle iterable, const char *name) {
    std::vector<std::string> items;
    for (nb::handle item : iterable) {
        if (!PyUnicode_Check(item.ptr()))
            raise(PyExc_TypeError, std::string(name) + " must hold str, not " + orvo::type_name(item));
        items.push_back(to_utf8(item));
    }
    return items;
}

std::optional<std::string> arg_opt_str(nb::handle value, const char *name) {
    if (value.is_none())
        return std::nullopt;
    if (!PyUnicode_Check(value.ptr()))
        wrong_type(value, name, "str or None");
    return to_utf8(value);
}

nb::str arg_pystr(nb::handle value, const char *name) {
    if (!PyUnicode_Check(value.ptr()))
        wrong_type(value, name, "str");
    return nb::borrow<nb::str>(value);
}

nb::object arg_opt_pystr(nb::handle value, const char *name) {
    if (!value.is_none() && !PyUnicode_Check(value.ptr()))
        wrong_type(value, name, "str or None");
    // None is returned as None; a str, subclasses included, is returned as the same object.
    return nb::borrow(value);
}

// Unlike `arg_pystr`, this rejects subclasses of str.
nb::str arg_exact_pystr(nb::handle value, const char *name) {
    if (!PyUnicode_CheckExact(value.ptr()))
        wrong_type(value, name, "str");
    return nb::borrow<nb::str>(value);
}

nb::list arg_list(nb::handle value, const char *name) {
    if (!PyList_Check(value.ptr()))
        wrong_type(value, name, "list");
    return nb::borrow<nb::list>(value);
}

nb::dict arg_dict(nb::handle value, const char *name) {
    if (!PyDict_Check(value.ptr()))
        wrong_type(value, name, "dict");
    return nb::borrow<nb::dict>(value);
}

// Any real number is truncated toward zero by `PyNumber_Long`: 2.9 gives 2, -2.9 gives -2, True
// gives 1. An infinite float raises `OverflowError` and NaN raises `ValueError`.
nb::int_ arg_int(nb::handle value, const char *name) {
    if (!is_real_number(value))
        wrong_type(value, name, "int");
    PyObject *whole = PyNumber_Long(value.ptr());
    if (!whole)
        throw nb::python_error();
    return nb::steal<nb::int_>(whole);
}

// Values outside the 64-bit range saturate instead of raising, e.g. 2**70 gives `LLONG_MAX`. The
// -1 check tells a real -1 from a failure.
long long clamp_int64(nb::handle integer) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (overflow)
        return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return value;
}

// An int too large for a double raises `OverflowError`; -1.0 with no error pending is a true
// result.
double arg_float(nb::handle value, const char *name) {
    if (!is_real_number(value))
        wrong_type(value, name, "float");
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return result;
}

// `os.fspath` decides what counts as a path. A bytes path, or an error raised by `__fspath__`, is
// replaced by the same `TypeError`. The str is then encoded with the filesystem encoding, so
// `path_to_str` turns the bytes back into the same text.
std::string arg_path(nb::handle value, const char *name) {
    PyObject *path = PyOS_FSPath(value.ptr());
    if (!path || !PyUnicode_Check(path)) {
        PyErr_Clear();
        Py_XDECREF(path);
        wrong_type(value, name, "str or os.PathLike");
    }
    nb::object text = nb::steal(path);
    nb::object bytes = nb::steal(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!bytes.is_valid())
        throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), (std::size_t) PyBytes_GET_SIZE(bytes.ptr()));
}

// ---------------------------------------------------------------- conversions

nb::str to_str(std::string_view utf8) {
    // With "surrogatepass", the three-byte forms of lone surrogates that `to_utf8` writes decode
    // back to the same surrogates; other invalid UTF-8 still raises `UnicodeDecodeError`.
    PyObject *text = PyUnicode_DecodeUTF8(utf8.data(), (Py_ssize_t) utf8.size(), "surrogatepass");
    if (!text)
        throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// A non-str value is first turned into its `str()`.
std::string to_utf8(nb::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        return to_utf8(nb::str(value));
    nb::handle text = value;
    Py_ssize_t size = 0;
    if (const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size))
        return std::string(data, (std::size_t) size);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        throw nb::python_error();
    // For example U+DC80 becomes the bytes ED B2 80, which `to_str` decodes back to U+DC80.
    PyErr_Clear();  // lone surrogates: their three-byte form
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes.is_valid())
        throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), (std::size_t) PyBytes_GET_SIZE(bytes.ptr()));
}

// Needs a str; unlike `to_utf8`, a lone surrogate raises `UnicodeEncodeError` here.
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

// Each value goes through `str()` and the parts are joined with no separator: "(", "a, b" and ")"
// give "(a, b)".
nb::str joined(std::initializer_list<nb::handle> values) {
    nb::list parts;
    for (nb::handle value : values)
        parts.append(nb::str(value));
    PyObject *result = PyUnicode_Join(nb::str("").ptr(), parts.ptr());
    if (!result)
        throw nb::python_error();
    return nb::steal<nb::str>(result);
}

// The reverse of the encoding in `arg_path`.
nb::str path_to_str(std::string_view bytes) {
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), (Py_ssize_t) bytes.size());
    if (!text)
        throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// -------------------------------------------------------------------- console

namespace {

// Looked up in `builtins` on each call, so a `print` or `input` put in place there later is the
// one used.
nb::object builtin(const char *name) { return module("builtins").attr(name); }

// Whether `encoding` names UTF-8, which holds every text but a lone surrogate.
bool is_utf8(const char *encoding) {
    // Compared without regard to case, so "UTF-8" and "Utf_8" both match; other spellings go
    // through the encoding test in `encodable_new`, which they pass as well.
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
    // ASCII text is returned without looking up the stream.
    if (PyUnicode_IS_ASCII(text))
        return text;
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None)
        return text;
    // A stream without an `encoding` attribute takes str as it is; any other failure releases
    // `text` and leaves the error set.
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
        // A strict encode first, so text the encoding holds is returned as the same object.
        PyObject *bytes = PyUnicode_AsEncodedString(text, name, "strict");
        if (!bytes && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            PyErr_Clear();
            // Text the encoding cannot hold goes out and back, e.g. "é" under ASCII becomes the
            // six characters `\xe9`; the decode uses "replace" in case the round trip does not
            // come back clean.
            bytes = PyUnicode_AsEncodedString(text, name, "backslashreplace");
            shown =
                bytes ? PyUnicode_Decode(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), name, "replace") : nullptr;
            Py_DECREF(text);
        } else if (!bytes && PyErr_ExceptionMatches(PyExc_LookupError)) {
            // `bytes` is null here and `text` is returned as it was; `shown` still points to it.
            PyErr_Clear();  // an encoding Python does not know: the stream's own error, if any
        } else if (!bytes) {
            // Any other encoding failure keeps its error set; `text` is released so the reference
            // taken in is not leaked.
            Py_DECREF(text);
            shown = nullptr;
        }
        Py_XDECREF(bytes);
    }
    Py_DECREF(encoding);
    return shown;
}

}  // namespace

// A one-byte string only holds code points up to U+00FF, so it cannot hold a surrogate and skips
// the scan.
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
    // `i` stops at the first surrogate; the copy below only replaces from there on.
    while (i < length && !is_surrogate(i))
        ++i;
    if (i == length)
        return encodable_new(text);
    // The copy has the same kind as `text`, which for a string that holds a surrogate is wide
    // enough for U+FFFD.
    PyObject *shown = PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(text));
    if (shown && PyUnicode_CopyCharacters(shown, 0, text, 0, length) >= 0) {
        for (; i < length; ++i)
            if (is_surrogate(i))
                PyUnicode_WRITE(PyUnicode_KIND(shown), PyUnicode_DATA(shown), i, 0xFFFD);
    } else {
        Py_CLEAR(shown);
    }
    // `text` is released on both paths; on failure the result is nullptr with the error set.
    Py_DECREF(text);
    return shown ? encodable_new(shown) : nullptr;
}

nb::str console_text(nb::handle value) {
    PyObject *shown = console_text_new(value.ptr());
    if (!shown)
        throw nb::python_error();
    return nb::steal<nb::str>(shown);
}

// Control characters become `\xNN` escapes, e.g. ESC gives `\x1b`, and C1 controls (0x80 to 0x9F)
// are escaped too. Newline and tab are kept, and a carriage return is kept only before a newline,
// so "\r\n" stays while a lone "\r" becomes `\x0d`.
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
    // The escapes use ASCII letters up to 'x' (0x78), so the new string must be declared to hold
    // at least 0x7F even when the source's widest character is a control character.
    const Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(source) < 0x7F ? 0x7F : PyUnicode_MAX_CHAR_VALUE(source);
    // Each hidden character grows from one character to four: "a" followed by 0x01 (two
    // characters, one hidden) needs 2 + 3 = 5.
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
        // Every hidden character is at most 0x9F, so two hex digits are enough: 0x1b gives '1'
        // then 'b'.
        for (Py_UCS4 piece : {Py_UCS4('\\'), Py_UCS4('x'), Py_UCS4(digits[c >> 4]), Py_UCS4(digits[c & 0xF])})
            PyUnicode_WRITE(shown_kind, target, at++, piece);
    }
    return nb::steal<nb::str>(shown.release());
}

void print(std::string_view text) { builtin("print")(console_text(to_str(text))); }

void print(nb::handle value) { builtin("print")(console_text(value)); }

void print() { builtin("print")(); }

// The prompt is made printable the same way as output; the line read comes back through `to_utf8`.
std::string read_line(nb::handle prompt) { return to_utf8(builtin("input")(console_text(prompt))); }

// ASCII text is lowered byte by byte, so "ZH_TW" gives "zh_tw". At the first byte of 0x80 or above
// the partly lowered copy is dropped and Python's `str.lower` lowers the whole text.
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
    if (ascii)
        return result;
    return to_utf8(to_str(utf8).attr("lower")());
}

// ---------------------------------------------------------------- environment

std::optional<std::string> env(const char *name) {
    // Reads `os.environ`, so changes made there by Python code are seen; a variable set to ""
    // counts as unset.
    nb::object value = module("os").attr("environ").attr("get")(name);
    if (value.is_none())
        return std::nullopt;
    std::string text = to_utf8(value);
    if (text.empty())
        return std::nullopt;
    return text;
}

std::string working_directory() {
    std::string buffer(PATH_MAX, '\0');
    // The buffer starts at `PATH_MAX` and doubles while `getcwd` reports ERANGE; any other errno
    // becomes `OSError`.
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        buffer.resize(buffer.size() * 2);
    }
    // Cuts the buffer down to the path that `getcwd` wrote before its terminating null.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

std::optional<nb::object> user_settings_file(nb::handle os) {
    nb::object path = module("pathlib").attr("Path");
    // On Windows the path is `%APPDATA%\ORVO\config`; if APPDATA is unset, the empty default makes
    // this the relative path `ORVO\config`.
    if (to_utf8(os.attr("name")) == "nt")
        return path(os.attr("environ").attr("get")("APPDATA", "")) / nb::str("ORVO") / nb::str("config");
    // What `Path.home()` finds, without its error: `expanduser` leaves "~" as
    // it is when neither HOME nor the password database names a home.
    nb::object home = os.attr("path").attr("expanduser")("~");
    if (truthy(home.attr("startswith")("~")))
        return std::nullopt;
    return path(home) / nb::str(".config") / nb::str("orvo") / nb::str("config");
}

// -------------------------------------------------------------------- modules

nb::module_ module(const char *name) { return nb::module_::import_(name); }

// A missing name raises the same `ImportError` text that `from module import name` gives, not an
// `AttributeError`; a module that fails to import raises its own error.
nb::object import_name(const char *module_name, const char *name) {
    nb::object loaded = module(module_name);
    if (!nb::hasattr(loaded, name))
        raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module_name + "'");
    return loaded.attr(name);
}

// Once registered, C++ exceptions that escape nanobind-bound functions are turned into Python
// errors by `set_error_from`.
void translate_errors() { nb::register_exception_translator(translate); }

namespace {

// A built-in function of a module that calls a function defined with
// nanobind. It answers to `inspect` and `pydoc` as a built-in function does
// (its `__class__` is the built-in function type, its `__self__` the module),
// so that `help()` lists it under FUNCTIONS, with the parameters of its text
// signature. That signature is made from nanobind's at its first use, not
// when the module loads.
struct Builtin {
    PyObject_HEAD
    PyObject *function;        // the nanobind function called
    PyObject *module;          // `__self__`
    PyObject *name;            // `__name__`, a str
    PyObject *text_signature;  // made at first use: a str, or None
    // The slot that `__vectorcalloffset__` points to; `builtin` sets it to `builtin_call`.
    vectorcallfunc vectorcall;
};

Builtin *as_builtin(PyObject *self) { return reinterpret_cast<Builtin *>(self); }

// Positional arguments, the count with its flag bits, and keyword names are all passed on
// unchanged, so a call adds no tuple or dict.
PyObject *builtin_call(PyObject *self, PyObject *const *args, std::size_t count, PyObject *names) {
    return PyObject_Vectorcall(as_builtin(self)->function, args, count, names);
}

// Instances of a heap type hold a reference to it, so the type is visited; `name` is a str and is
// left out.
int builtin_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_builtin(self)->function);
    Py_VISIT(as_builtin(self)->module);
    Py_VISIT(as_builtin(self)->text_signature);
    return 0;
}

int builtin_clear(PyObject *self) {
    Py_CLEAR(as_builtin(self)->function);
    Py_CLEAR(as_builtin(self)->module);
    Py_CLEAR(as_builtin(self)->name);
    Py_CLEAR(as_builtin(self)->text_signature);
    return 0;
}

// The object is untracked before its fields are cleared so the collector never sees it half torn
// down; the type reference is dropped last, after the memory is freed.
void builtin_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    builtin_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *builtin_repr(PyObject *self) {
    return PyUnicode_FromFormat("<built-in function %U>", as_builtin(self)->name);
}

// The parameters of the function's one signature without their annotations,
// as "(a, b=1)"; None where it has several signatures or one that does not
// parse.
nb::object text_signature_of(nb::handle function) {
    // `__nb_signature__` holds one entry per overload, and the first item of an entry is text such
    // as "def f(a: int, b: int = 1) -> str". Adding ": pass" lets `ast` parse it; dropping the
    // annotations and unparsing the arguments gives "(a, b=1)", and the return annotation is left
    // out because it is not part of `args`.
    nb::object signatures = nb::getattr(function, "__nb_signature__", nb::none());
    if (signatures.is_none() || nb::len(signatures) != 1)
        return nb::none();
    return guard(
        [&]() -> nb::object {
            nb::object ast = module("ast");
            nb::object tree = ast.attr("parse")(joined({signatures[0][0], nb::str(": pass")}));
            nb::object args = tree.attr("body")[0].attr("args");
            for (const char *group : {"posonlyargs", "args", "kwonlyargs"})
                for (nb::handle arg : args.attr(group))
                    arg.attr("annotation") = nb::none();
            for (const char *single : {"vararg", "kwarg"})
                if (nb::object arg = args.attr(single); !arg.is_none())
                    arg.attr("annotation") = nb::none();
            return joined({nb::str("("), ast.attr("unparse")(args), nb::str(")")});
        },
        [](nb::python_error &) -> nb::object { return nb::none(); });
}

// Each getter gives a new reference, or nullptr with the error set.
template <typename Get>
PyObject *getter(Get &&get) {
    try {
        // The caller gets a new reference; a Python error is restored below so that CPython sees
        // it set when nullptr returns.
        return as_python_error(get).release().ptr();
    } catch (nb::python_error &error) {
        error.restore();
        return nullptr;
    }
}

PyObject *get_text_signature(PyObject *self, void *) {
    return getter([self] {
        Builtin *builtin = as_builtin(self);
        // None is cached too, so a signature that failed to parse is not parsed again on each
        // read.
        if (!builtin->text_signature)
            builtin->text_signature = text_signature_of(builtin->function).release().ptr();
        return nb::borrow(builtin->text_signature);
    });
}

PyObject *get_doc(PyObject *self, void *) {
    // Read from the wrapped function each time, so its docstring is never copied.
    return getter([self]() -> nb::object { return nb::handle(as_builtin(self)->function).attr("__doc__"); });
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_builtin(self)->name); }

PyObject *get_self(PyObject *self, void *) { return Py_NewRef(as_builtin(self)->module); }

// The module's current `__name__` is read at each access.
PyObject *get_module(PyObject *self, void *) { return PyObject_GetAttrString(as_builtin(self)->module, "__name__"); }

// Reporting the built-in function type here makes `isinstance(f, types.BuiltinFunctionType)` true,
// which is the test `inspect.isbuiltin` uses.
PyObject *get_class(PyObject *, void *) { return Py_NewRef((PyObject *) &PyCFunction_Type); }

// Pickled and copied by name, as a built-in function of a module is.
PyObject *builtin_reduce(PyObject *self, PyObject *) { return Py_NewRef(as_builtin(self)->name); }

// None of these has a setter, so every attribute listed is read-only; `__qualname__` is the same
// object as `__name__`.
PyGetSetDef builtin_getset[] = {
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__self__", get_self, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__class__", get_class, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef builtin_methods[] = {
    {"__reduce__", builtin_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Tells CPython where each instance keeps its vectorcall pointer; it goes with the
// `Py_TPFLAGS_HAVE_VECTORCALL` flag.
PyMemberDef builtin_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, (Py_ssize_t) offsetof(Builtin, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// `PyVectorcall_Call` sends calls made through `tp_call` to the same vectorcall pointer.
PyType_Slot builtin_slots[] = {
    {Py_tp_call, (void *) PyVectorcall_Call},
    {Py_tp_repr, (void *) builtin_repr},
    {Py_tp_traverse, (void *) builtin_traverse},
    {Py_tp_clear, (void *) builtin_clear},
    {Py_tp_dealloc, (void *) builtin_dealloc},
    {Py_tp_getset, builtin_getset},
    {Py_tp_methods, builtin_methods},
    {Py_tp_members, builtin_members},
    {0, nullptr},
};

// With instantiation disallowed, Python code cannot call the type; instances come only from
// `builtin`.
PyType_Spec builtin_spec = {
    "orvo.builtin_function", (int) sizeof(Builtin), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    builtin_slots};

// The type, made at the first use in this extension; held for the life of
// the process.
PyTypeObject *builtin_type() {
    // Made on the first call and never released.
    static PyObject *type = nullptr;
    if (!type && !(type = PyType_FromSpec(&builtin_spec)))
        throw nb::python_error();
    return reinterpret_cast<PyTypeObject *>(type);
}

// A built-in function named `name` of the module `m` that calls `function`.
nb::object builtin(nb::module_ &m, nb::handle name, nb::handle function) {
    PyTypeObject *type = builtin_type();
    // The allocation starts with the fields null, so `text_signature` is made on its first read.
    nb::object made = nb::steal(type->tp_alloc(type, 0));
    if (!made.is_valid())
        throw nb::python_error();
    Builtin *builtin = as_builtin(made.ptr());
    builtin->function = Py_NewRef(function.ptr());
    builtin->module = Py_NewRef(m.ptr());
    builtin->name = Py_NewRef(name.ptr());
    builtin->vectorcall = builtin_call;
    return made;
}

// Whether `value`, found in the module named `name`, is the module's own:
// not a module nor a name imported from elsewhere.
bool own(nb::handle key, nb::handle value, nb::handle name) {
    // Dunder names and modules are never the module's own. A value without `__module__`, such as
    // an int, defaults to the module's name and so counts as its own, while a class imported from
    // elsewhere carries another module's name.
    if (to_utf8(key).starts_with("__") || PyModule_Check(value.ptr()))
        return false;
    return nb::getattr(value, "__module__", name).equal(name);
}

}  // namespace

void publish(nb::module_ &m) {
    nb::object name = m.attr("__name__");
    // The type of a throwaway nanobind function, so only nanobind functions are wrapped; on a
    // second `publish`, values that are already wrapped are not of this type and stay as they are.
    nb::handle function_type = nb::cpp_function([] {}).type();
    nb::handle names = PyModule_GetDict(m.ptr());
    // Replacing the value under an existing key leaves the dict's size unchanged, so the loop can
    // go on over the same dict.
    for (auto [key, value] : nb::borrow<nb::dict>(names))
        if (value.type().is(function_type) && own(key, value, name) &&
            PyDict_SetItem(names.ptr(), key.ptr(), builtin(m, key, value).ptr()) < 0)  // the keys stay as they are
            throw nb::python_error();
}

// Lists, in the dict's order, every own name that does not begin with "_", constants and classes
// included; wrapped functions count because their `__module__` is the module's name.
void define_all(nb::module_ &m) {
    nb::object name = m.attr("__name__");
    nb::list all;
    for (auto [key, value] : nb::borrow<nb::dict>(PyModule_GetDict(m.ptr())))
        if (own(key, value, name) && !to_utf8(key).starts_with("_"))
            all.append(key);
    m.attr("__all__") = all;
}

namespace {

enum class Arguments { none, help, other };

// What follows the script's name on its command line (`sys.argv`, which an
// embedding interpreter may lack).
Arguments script_arguments() {
    // No `sys.argv`, one that is not a list, or one that holds only the script's name means no
    // arguments.
    PyObject *argv = PySys_GetObject("argv");  // borrowed
    if (!argv || !PyList_Check(argv) || PyList_GET_SIZE(argv) <= 1)
        return Arguments::none;
    // Help is given only for exactly one argument, "-h" or "--help"; "-h -v" counts as any other
    // argument.
    if (PyList_GET_SIZE(argv) == 2) {
        PyObject *only = PyList_GET_ITEM(argv, 1);
        if (PyUnicode_Check(only) && (PyUnicode_CompareWithASCIIString(only, "-h") == 0 ||
                                      PyUnicode_CompareWithASCIIString(only, "--help") == 0))
            return Arguments::help;
    }
    return Arguments::other;
}

// The script's help, or its usage line on standard error; the exit status.
int answer_arguments(const std::string &name, Arguments arguments) {
    // The language is set before any text is looked up, so the usage line and the help come out in
    // it.
    set_language_from_env();
    nb::object usage = t("script_usage", to_str(name));
    if (arguments == Arguments::help) {
        orvo::print(usage);
        orvo::print();
        orvo::print(t(("script_help_" + name).c_str()));
        return 0;
    }
    nb::object error = module("sys").attr("stderr");
    // With no standard error stream (None), nothing is printed, but the status is still `USAGE`.
    if (!error.is_none())
        builtin("print")(console_text(usage), "file"_a = error);
    return USAGE;
}

}  // namespace

void def_script(nb::module_ &m, Ending (*entry)()) {
    // The name is copied into the lambda, so `_script` does not depend on `m` after this call.
    const std::string name = to_utf8(m.attr("__name__"));
    m.def(
        "_script",
        [entry, name] {
            return on_interrupt(
                [&] {
                    if (const Arguments arguments = script_arguments(); arguments != Arguments::none)
                        return answer_arguments(name, arguments);
                    // `Ending::failed` gives status 1; every other ending gives 0.
                    return entry() == Ending::failed ? 1 : 0;
                },
                [](nb::python_error &) {
                    // The shell's prompt begins a line of its own after the "^C".
                    guard([] { print(); }, [](nb::python_error &) {});
                    return INTERRUPTED;
                });
        },
        nb::sig("def _script() -> int"),
        "The console script: with -h or --help its help, with any other argument its usage line on standard "
        "error and status 2; else run the command and give its exit status, 1 when it ended on a failure line, "
        "130 when it was interrupted (Ctrl-C).");
}

void set_language_from_env() {
    module("config");  // puts the settings files' values where the environment has none
    // Lowering makes the match ignore case: "ZH-CN" gives "zh", while "fr", or an unset variable,
    // gives "en".
    nb::object value = module("os").attr("getenv")("ORVO_LANG", "en");
    std::string code = lower(to_utf8(value));
    bool chinese = code == "zh" || code == "zh-cn" || code == "zh_tw";
    nb::module_::import_("i18n").attr("set_language")(chinese ? "zh" : "en");
}

}  // namespace orvo
