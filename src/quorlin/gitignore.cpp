// The matcher of the project's .gitignore: the file read as git reads it,
// the lines that pathspec refuses left out, and the choice of matcher (for a
// long file, quorlin's own `_GitignoreSpec`, see rule_set.cpp).
#include "bindings.hpp"

#include <orvo/files.hpp>
#include <orvo/text.hpp>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace quorlin {

using namespace nb::literals;

namespace {

// Whether quorlin's own matcher may stand in for the module's `pathspec`: its
// class `_GitignoreSpec` is a subclass of that `pathspec.PathSpec` (a
// pathspec of the caller's own makes every matcher).
bool own_matcher_fits(nb::handle spec_class, nb::handle path_spec) {
    const int fits = PyObject_IsSubclass(spec_class.ptr(), path_spec.ptr());
    if (fits < 0)
        PyErr_Clear();  // not classes at all
    return fits == 1;
}

// The matcher of the kept lines. pathspec's default backend tries every
// pattern in turn in Python, so each path costs time in proportion to the
// number of patterns. For more than a few lines, where google-re2 (`re2`)
// loads, the matcher is the module's `_GitignoreSpec`, a `PathSpec` whose
// `_RuleSet` gives the same answers: all patterns in one pass with a set of
// re2 expressions that may take at most 64 MiB (see rule_set.cpp). Its
// patterns are `_GitignorePattern`s, pathspec's patterns whose Python
// expressions are compiled only where they are used (compiling them all
// would cost more than the whole set). Where `re2` does not load, or that
// matcher cannot be made, the default backend matches; a pattern that
// pathspec rejects fails on both, with the default backend's error.
nb::object compiled_gitignore(const nb::list &lines) {
    // Up to this many lines the default backend's loop costs no more than one
    // pass of the set per path.
    constexpr std::size_t FEW_LINES = 4;
    nb::module_ module = quorlin::self();
    nb::object path_spec = module.attr("pathspec").attr("PathSpec");
    bool own = false;
    if (nb::len(lines) > FEW_LINES)
        own = orvo::guard(
            [&] {
                orvo::module("re2");
                return own_matcher_fits(module.attr("_GitignoreSpec"), path_spec);
            },
            [](nb::python_error &) { return false; });
    if (own) {
        nb::object matcher = orvo::guard(
            [&] { return module.attr("_GitignoreSpec").attr("from_lines")(module.attr("_GitignorePattern"), lines); },
            [](nb::python_error &) { return nb::object(); });
        if (matcher.is_valid())
            return matcher;
    }
    return path_spec.attr("from_lines")("gitwildmatch", lines, "backend"_a = "simple");
}

// The matcher of the kept lines `lines` (numbered in the file by
// `numbers`). Where pathspec refuses a line (a class such as "[z-a]", which
// git never matches, or "!" alone), that line is left out and the others
// apply: then one line names what was left out. A failure that is no line's
// own ends the load.
nb::object compiled_without_refused_lines(const nb::list &lines, const std::vector<std::size_t> &numbers) {
    // At most this many of the lines left out are named.
    constexpr std::size_t NAMED_LINES = 5;
    nb::object matcher =
        orvo::guard([&] { return compiled_gitignore(lines); }, [](nb::python_error &) { return nb::object(); });
    if (matcher.is_valid())
        return matcher;
    nb::object from_lines = quorlin::self().attr("pathspec").attr("PathSpec").attr("from_lines");
    nb::list usable;
    nb::list left_out;  // each line left out, and why
    std::size_t count = 0;
    for (std::size_t k = 0; k < numbers.size(); ++k) {
        nb::object line = lines[k];
        const bool refused = orvo::guard(
            [&] {
                from_lines("gitwildmatch", nb::make_tuple(line), "backend"_a = "simple");
                return false;
            },
            [&](nb::python_error &error) {
                if (++count <= NAMED_LINES)
                    left_out.append(
                        text("quorlin_gitignore_line_left_out", numbers[k], nb::repr(line), orvo::error_text(error)));
                return true;
            });
        if (!refused)
            usable.append(line);
    }
    matcher = compiled_gitignore(usable);
    if (count > 0) {
        if (count > NAMED_LINES)
            left_out.append(text("quorlin_gitignore_more_left_out", count - NAMED_LINES));
        orvo::print(text("quorlin_gitignore_load_error", nb::str("; ").attr("join")(left_out)));
    }
    return matcher;
}

nb::object load_gitignore(nb::handle self) {
    // A root holding a NUL has no .gitignore, as os.path.exists answers.
    const std::string root_path = orvo::arg_path(self.attr("current_dir"), "current_dir");
    if (root_path.find('\0') != std::string::npos)
        return nb::none();
    // The root held open: the rules are those of the project the Quorlin
    // works on, whatever its name has come to mean.
    // An empty root is the working directory, as a join with it says.
    const ProjectRoot root = project_root_of(self);
    const int directory = root_path.empty() ? AT_FDCWD : root.fd;
    const std::string path = orvo::join_path(root_path, ".gitignore");
    struct stat info;
    if (directory == -1 || ::fstatat(directory, ".gitignore", &info, 0) != 0)
        return nb::none();  // nothing there: no matcher, and no message
    return orvo::guard(
        [&]() -> nb::object {
            std::string bytes;
            if (!S_ISREG(info.st_mode))  // not even opened
                orvo::raise_os_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path);
            const orvo::Descriptor file(
                ::openat(directory, ".gitignore", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
            if (!file || !orvo::read_open_file(file.get(), bytes))
                orvo::raise_os_error(errno, path);
            // As git reads it, byte for byte: a byte that is not UTF-8 stays
            // in its line, as the code point "surrogateescape" makes of it
            // (the one a file name with that byte has in a path).
            nb::object text =
                nb::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape"));
            if (!text.is_valid())
                throw nb::python_error();
            nb::list kept;
            std::vector<std::size_t> numbers;  // of the kept lines, from 1
            std::size_t number = 0;
            for (nb::handle line : text.attr("splitlines")()) {
                ++number;
                const std::string utf8 = orvo::to_utf8(line);
                const std::string_view stripped = orvo::strip(utf8);
                if (!stripped.empty() && stripped.front() != '#') {
                    kept.append(line);
                    numbers.push_back(number);
                }
            }
            return compiled_without_refused_lines(kept, numbers);
        },
        [](nb::python_error &error) -> nb::object {
            orvo::print(text("quorlin_gitignore_load_error", orvo::error_text(error)));
            return nb::none();
        });
}

}  // namespace

void register_gitignore(QuorlinClass &cls) {
    cls.def("_load_gitignore", &load_gitignore, nb::sig("def _load_gitignore(self) -> pathspec.PathSpec | None"),
            "The matcher of the root's .gitignore (git's wildmatch rules, its bytes read as git reads them), or "
            "None when there is none. A line that pathspec refuses is left out after a printed message naming it; "
            "None after a printed message when the file cannot be read or compiled.");
}

}  // namespace quorlin
