// Modules: by name, and what every module does first as it loads: register
// the error translation and join the process's one signal chain.
#include "orvo/python.hpp"
#include "orvo/signals.hpp"

#include <exception>

namespace orvo {

namespace {

void translate(const std::exception_ptr &failure, void *) { set_error_from(failure); }

// Where the modules of the process find the chain of the first of them to
// load: a capsule in the main interpreter's dictionary, whose name tells the
// layout it was made with (a capsule of another name is none).
constexpr const char *SIGNAL_CHAIN_KEY = "orvo.signal_chain";

// Make this module's copy of the core use the signal chain of the process
// (signals.hpp): the one found, or its own, published for the modules that
// load after it. Where no dictionary can hold it, the copy keeps its own.
void join_signal_chain() {
    PyObject *shared = PyInterpreterState_GetDict(PyInterpreterState_Main());  // borrowed
    if (!shared)
        return;
    PyObject *found = PyDict_GetItemString(shared, SIGNAL_CHAIN_KEY);  // borrowed
    if (found && PyCapsule_IsValid(found, SIGNAL_CHAIN_NAME)) {
        use_signal_chain(*static_cast<const SignalChain *>(PyCapsule_GetPointer(found, SIGNAL_CHAIN_NAME)));
        return;
    }
    // The chain and the code it calls live as long as the process: a module
    // is never unloaded.
    void *own = const_cast<SignalChain *>(&own_signal_chain());
    nb::object capsule = nb::steal(PyCapsule_New(own, SIGNAL_CHAIN_NAME, nullptr));
    if (!capsule.is_valid() || PyDict_SetItemString(shared, SIGNAL_CHAIN_KEY, capsule.ptr()) != 0)
        throw nb::python_error();
}

}  // namespace

nb::module_ module(const char *name) { return nb::module_::import_(name); }

nb::object import_name(const char *module_name, const char *name) {
    nb::object loaded = module(module_name);
    if (!nb::hasattr(loaded, name))
        raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module_name + "'");
    return loaded.attr(name);
}

void translate_errors() {
    nb::register_exception_translator(translate);
    join_signal_chain();
}

}  // namespace orvo
