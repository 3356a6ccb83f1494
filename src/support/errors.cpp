// Errors: raising them, the one translation of C++ failures into them, the
// text an error line shows, and the checkpoint of native work that Ctrl-C
// stops.
#include "orvo/files.hpp"
#include "orvo/python.hpp"

#include <cerrno>
#include <new>

namespace orvo {

void raise(nb::handle type, std::string_view message) { raise(type, to_str(message)); }

void raise(nb::handle type, nb::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw nb::python_error();
}

void raise_from(nb::python_error &cause, nb::handle type, nb::handle message) {
    nb::object text = nb::str(message);
    cause.restore();
    nb::chain_error(type, "%U", text.ptr());
    throw nb::python_error();
}

// ------------------------------------------------------- native work, Ctrl-C

bool NativeWork::checkpoint() {
    if (error_)
        return true;
    nb::gil_scoped_acquire held;
    if (PyErr_CheckSignals() != 0)
        error_.emplace();  // takes the error raised
    return stopped();
}

bool is_exception(const nb::python_error &error) { return error.matches(PyExc_Exception); }

nb::str error_text(nb::handle error) {
    nb::str text = nb::str(error);
    if (!strip(to_utf8(text)).empty())
        return visible_text(text);
    const int memory = PyObject_IsInstance(error.ptr(), PyExc_MemoryError);
    if (memory < 0)
        throw nb::python_error();
    return memory ? nb::str("out of memory") : nb::str(error.type().attr("__name__"));
}

namespace {

// Set the `OSError` (of the subclass that the error number names) of `error`
// on `path`.
void set_os_error(int error, const std::string &path) {
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
}

// What a user is shown of a C++ failure that has no Python meaning.
constexpr const char *internal_failure = "an internal error stopped the operation";

}  // namespace

void raise_os_error(int error, const std::string &path) {
    set_os_error(error, path);
    throw nb::python_error();
}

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

}  // namespace orvo
