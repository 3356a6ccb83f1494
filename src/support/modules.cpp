// Modules: by name, and what every module does first as it loads: register
// the error translation.
#include "orvo/python.hpp"

#include <exception>

namespace orvo {

namespace {

void translate(const std::exception_ptr &failure, void *) { set_error_from(failure); }

}  // namespace

nb::module_ module(const char *name) { return nb::module_::import_(name); }

nb::object import_name(const char *module_name, const char *name) {
    nb::object loaded = module(module_name);
    if (!nb::hasattr(loaded, name))
        raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module_name + "'");
    return loaded.attr(name);
}

void translate_errors() { nb::register_exception_translator(translate); }

}  // namespace orvo
