// Running git: one runner over the module's `subprocess.run`, and the texts of
// its failures.
#include "bindings.hpp"

namespace trelwick {

using namespace nb::literals;

namespace {

// Shown by `report_text` when starting git raised `FileNotFoundError`.
constexpr const char *GIT_NOT_FOUND = "Git command not found. Please ensure Git is installed.";

}  // namespace

nb::list git_args(std::initializer_list<std::string_view> args) {
    nb::list list;
    for (std::string_view arg : args)
        list.append(orvo::to_str(arg));
    return list;
}

// The working directory is read at each call and passed explicitly. `subprocess` is taken from
// this module, so the runner and `is_git_failure` use the same class.
nb::object run_git(nb::handle args, Output mode) {
    nb::object cwd = orvo::module("os").attr("getcwd")();
    nb::object run = self().attr("subprocess").attr("run");
    switch (mode) {
    // `check=True` turns a non-zero exit into `CalledProcessError`. With `text` set and no
    // encoding, the `locale` case uses Python's default encoding, and `raw` returns bytes.
    case Output::utf8:
        return run(args, "cwd"_a = cwd, "capture_output"_a = true, "text"_a = true, "encoding"_a = "utf-8",
                   "check"_a = true);
    case Output::locale:
        return run(args, "cwd"_a = cwd, "capture_output"_a = true, "text"_a = true, "check"_a = true);
    case Output::raw:
        break;
    }
    return run(args, "cwd"_a = cwd, "capture_output"_a = true, "check"_a = true);
}

bool is_git_failure(const nb::python_error &error) {
    return error.matches(self().attr("subprocess").attr("CalledProcessError"));
}

// A str is returned as it is. Bytes are tried as UTF-8 first, then as gbk and gb2312, and finally
// as latin1, which maps every byte, so the last step cannot fail to decode.
nb::str decode_raw(nb::handle data) {
    if (PyUnicode_Check(data.ptr()))
        return nb::borrow<nb::str>(data);
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0)
        throw nb::python_error();
    std::string_view view(bytes, (std::size_t) size);
    if (orvo::is_valid_utf8(view))
        return orvo::to_str(view);
    for (const char *encoding : {"gbk", "gb2312"}) {
        try {
            return nb::str(data.attr("decode")(encoding));
        } catch (nb::python_error &error) {
            // Only decoding failures move on to the next encoding, and any other error from
            // `decode` is rethrown.
            if (!error.matches(PyExc_UnicodeDecodeError))
                throw;
        }
    }
    return nb::str(data.attr("decode")("latin1"));
}

nb::str git_error_text(const nb::python_error &error) {
    // Git's stderr is used only when it is present and non-empty, and otherwise the generic error
    // text is used.
    if (is_git_failure(error)) {
        nb::object captured = error.value().attr("stderr");
        if (!captured.is_none() && orvo::truthy(captured))
            return orvo::visible_text(decode_raw(captured));
    }
    return orvo::error_text(error);
}

nb::str report_text(const nb::python_error &error) {
    // `FileNotFoundError` comes from `subprocess` when the git executable is missing, rather than
    // from git itself.
    if (!is_git_failure(error) && error.matches(PyExc_FileNotFoundError))
        return orvo::to_str(GIT_NOT_FOUND);
    return git_error_text(error);
}

void show_git_output(nb::handle result) {
    // Expects text output from the `utf8` or `locale` mode, and prints nothing when stdout is
    // empty.
    std::string out = orvo::to_utf8(result.attr("stdout"));
    if (!out.empty())
        orvo::print(orvo::joined("Git output: ", orvo::visible_text(orvo::to_str(orvo::strip(out)))));
}

}  // namespace trelwick
