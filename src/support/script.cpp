// The console script of a module: its help, its usage line, its exit status.
#include "orvo/python.hpp"

namespace orvo {

using namespace nb::literals;

namespace {

enum class Arguments { none, help, other };

// What follows the script's name on its command line (`sys.argv`, which an
// embedding interpreter may lack).
Arguments script_arguments() {
    PyObject *argv = PySys_GetObject("argv");  // borrowed
    if (!argv || !PyList_Check(argv) || PyList_GET_SIZE(argv) <= 1)
        return Arguments::none;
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
    set_language_from_env();
    nb::object usage = t("script_usage", to_str(name));
    if (arguments == Arguments::help) {
        orvo::print(usage);
        orvo::print();
        orvo::print(t(("script_help_" + name).c_str()));
        return 0;
    }
    nb::object error = module("sys").attr("stderr");
    if (!error.is_none())
        module("builtins").attr("print")(console_text(usage), "file"_a = error);
    return USAGE;
}

}  // namespace

void def_script(nb::module_ &m, Ending (*entry)()) {
    const std::string name = to_utf8(m.attr("__name__"));
    m.def(
        "_script",
        [entry, name] {
            return on_interrupt(
                [&] {
                    if (const Arguments arguments = script_arguments(); arguments != Arguments::none)
                        return answer_arguments(name, arguments);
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

}  // namespace orvo
