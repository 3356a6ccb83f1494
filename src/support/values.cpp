// Values from Python: fields of records, truth, type names, native methods,
// and the argument checks that name the argument.
#include "orvo/python.hpp"

#include <climits>

namespace orvo {

// A dict record is looked up by key; `PyDict_GetItemString` sets no error for a missing key, so
// absence becomes `std::nullopt`, while a key holding None still counts as present. `nb::borrow`
// takes its own reference to the borrowed value.
std::optional<nb::object> field(nb::handle record, const char *name) {
    if (PyDict_Check(record.ptr())) {
        PyObject *value = PyDict_GetItemString(record.ptr(), name);
        if (!value)
            return std::nullopt;
        return nb::borrow(value);
    }
    // For records exposing `model_fields_set`, a field counts only if its name is in that set, so
    // attributes left at their defaults read as absent even though `hasattr` would find them.
    if (nb::hasattr(record, "model_fields_set")) {
        nb::object given = record.attr("model_fields_set");
        // `PySequence_Contains` returns -1 on error, 0 or 1, so only the negative case is raised.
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

// `PyObject_IsTrue` gives -1 when `__bool__` or `__len__` raises. That error is rethrown rather
// than read as false.
bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

// Uses the type's `__name__`, so the name is unqualified, such as "int" or "list", with no module.
std::string type_name(nb::handle value) { return to_utf8(value.type().attr("__name__")); }

// True only when `object` is exactly of type `cls` (not a subclass) and `name` resolves to a
// nanobind function defined on `cls` itself. It must not be inherited or shadowed by an entry in
// the instance's `__dict__`.
bool is_native_method(nb::handle object, nb::handle cls, const char *name) {
    if (object.type().ptr() != cls.ptr())
        return false;
    nb::object own = nb::getattr(object, "__dict__", nb::none());
    if (PyDict_Check(own.ptr()) && PyDict_GetItemString(own.ptr(), name))
        return false;  // put in place on the instance
    // `PyMapping_GetItemString` returns a new reference or null with an error set. It is therefore
    // stolen, and a missing key clears that error.
    nb::object defined = nb::steal(PyMapping_GetItemString(nb::getattr(cls, "__dict__").ptr(), name));
    if (!defined.is_valid()) {
        PyErr_Clear();
        return false;  // inherited, or removed
    }
    // nanobind's functions are of a type that Python code cannot make.
    return orvo::type_name(defined) == "nb_method" && to_utf8(nb::getattr(defined, "__name__", nb::str())) == name;
}

// ------------------------------------------------------------ argument checks

void wrong_type(nb::handle value, const char *name, const char *expected) {
    // Builds messages such as "argument 'path' must be str, not int" from the value's type name.
    std::string message = "argument '";
    message += name;
    message += "' must be ";
    message += expected;
    message += ", not ";
    message += orvo::type_name(value);
    raise(PyExc_TypeError, message);
}

namespace {

// `int`, which includes `bool`, and `float` are accepted without importing `numbers`. Other types
// are checked against `numbers.Real`, and only a result of exactly 1 counts.
bool is_real_number(nb::handle value) {
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))
        return true;
    nb::object real = module("numbers").attr("Real");
    return PyObject_IsInstance(value.ptr(), real.ptr()) == 1;
}

}  // namespace

std::string arg_str(nb::handle value, const char *name) {
    if (!PyUnicode_Check(value.ptr()))
        wrong_type(value, name, "str");
    return to_utf8(value);
}

// Unlike `wrong_type`, the message names the collection as given, for example "names must hold
// str, not bytes".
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
    return nb::borrow(value);
}

// Rejects `str` subclasses, which `arg_pystr` accepts.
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

nb::int_ arg_int(nb::handle value, const char *name) {
    if (!is_real_number(value))
        wrong_type(value, name, "int");
    PyObject *whole = PyNumber_Long(value.ptr());
    if (!whole)
        throw nb::python_error();
    return nb::steal<nb::int_>(whole);
}

long long clamp_int64(nb::handle integer) {
    int overflow = 0;
    // On overflow this returns -1 with `overflow` set to +1 or -1 and no error set. A genuine -1
    // is told apart by `PyErr_Occurred`, and 2**70 becomes `LLONG_MAX`.
    long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (overflow)
        return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return value;
}

double arg_float(nb::handle value, const char *name) {
    if (!is_real_number(value))
        wrong_type(value, name, "float");
    // -1.0 is also a valid result, so only -1.0 with an error set is a failure. One example is an
    // int too large for a double, such as 10**400.
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return result;
}

std::string arg_path(nb::handle value, const char *name) {
    // `PyOS_FSPath` accepts `str`, `bytes` or `os.PathLike`. A bytes result fails the unicode
    // check and is released by `Py_XDECREF`, and any error from `__fspath__` is cleared so the
    // caller sees the TypeError naming the argument.
    PyObject *path = PyOS_FSPath(value.ptr());
    if (!path || !PyUnicode_Check(path)) {
        PyErr_Clear();
        Py_XDECREF(path);
        wrong_type(value, name, "str or os.PathLike");
    }
    nb::object text = nb::steal(path);
    // Encodes with the filesystem encoding and its error handler. The byte length is passed
    // explicitly so the whole result is kept.
    nb::object bytes = nb::steal(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!bytes.is_valid())
        throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), (std::size_t) PyBytes_GET_SIZE(bytes.ptr()));
}

}  // namespace orvo
