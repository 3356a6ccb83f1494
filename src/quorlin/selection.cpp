// The chat model's choice of files: the file list as it is shown, the
// selection request, and reading the chosen files below the project root.
#include "bindings.hpp"
#include "prompts.hpp"

#include <orvo/files.hpp>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace quorlin {

using namespace nb::literals;

namespace {

constexpr Py_ssize_t max_read_files = 8;

// The texts of a list field of a file entry (definitions, comments): none
// when it is missing or empty; its items must be str, as `", ".join` wants.
std::vector<std::string> texts_of(nb::handle entry, const char *field) {
    PyObject *value = PyDict_GetItemString(entry.ptr(), field);
    std::vector<std::string> texts;
    if (!value)
        return texts;
    nb::object held = nb::borrow(value);
    if (!orvo::truthy(held))
        return texts;
    nb::object items = nb::steal(PySequence_Fast(held.ptr(), "a file entry's definitions and comments must be lists"));
    if (!items.is_valid())
        throw nb::python_error();
    for (nb::handle item : items) {
        if (!PyUnicode_Check(item.ptr()))
            orvo::raise(PyExc_TypeError,
                        std::string("a file entry's ") + field + " must be str, not " + orvo::type_name(item));
        texts.push_back(orvo::to_utf8(item));
    }
    return texts;
}

nb::str format_file_list_for_ai(nb::handle, nb::handle file_list) {
    nb::list list = orvo::arg_list(file_list, "file_list");
    std::vector<ListedFile> files;
    orvo::for_each_item(list, [&](nb::handle entry) {
        if (!PyDict_Check(entry.ptr()))
            orvo::wrong_type(entry, "file_list", "a list of dict");
        ListedFile file;
        file.path = orvo::to_utf8(entry["path"]);
        file.definitions = texts_of(entry, "definitions");
        file.comments = texts_of(entry, "comments");
        files.push_back(std::move(file));
    });
    return orvo::to_str(format_file_list(files));
}

// The selection request with `client`, showing the file list as
// `list_text()` gives it: the chosen paths, or None after a printed message.
nb::object choose_files(nb::handle prompt, const std::function<std::string()> &list_text, nb::handle client) {
    const bool zh = chinese();
    const std::string listed = list_text();
    nb::list messages =
        chat_messages(selection_system_message(zh), selection_user_message(orvo::to_utf8(prompt), listed));
    nb::object result = client.attr("chat_completion")(messages, "temperature"_a = 0.3);
    std::optional<nb::str> answer = first_answer(result);
    if (!answer) {
        say("ai_response_error");
        return nb::none();
    }
    nb::object json = orvo::module("json");
    nb::object parsed;
    try {
        parsed = json.attr("loads")(orvo::to_str(without_fences(orvo::to_utf8(*answer))));
    } catch (nb::python_error &error) {
        if (!error.matches(json.attr("JSONDecodeError")))
            throw;
        orvo::print(text("quorlin_json_parse_error", orvo::error_text(error)));
        return nb::none();
    }
    if (!PyDict_Check(parsed.ptr()))
        orvo::raise(PyExc_TypeError, "the reply is a JSON " + orvo::type_name(parsed) + ", not an object");
    PyObject *files = PyDict_GetItemString(parsed.ptr(), "files");
    if (!files || !orvo::truthy(files)) {
        say("quorlin_no_files_selected");
        return nb::none();
    }
    if (!PyList_Check(files))
        orvo::raise(PyExc_TypeError, "the reply's files are a " + orvo::type_name(files) + ", not a list");
    return nb::borrow(files);
}

nb::object ask_ai_for_files(nb::handle self, nb::handle user_prompt, nb::handle file_list) {
    nb::str prompt = orvo::arg_pystr(user_prompt, "user_prompt");
    orvo::arg_list(file_list, "file_list");
    return ask_for_files(prompt, [&] { return orvo::to_utf8(self.attr("_format_file_list_for_ai")(file_list)); });
}

enum class Reading { skipped, read, failed };

// A chosen path relative to the root: an absolute path under the root's
// name, or under its real path, is taken relative to it; any other path stays
// as it is. Nothing for an absolute path elsewhere.
std::optional<std::string> below_root(const ProjectRoot &root, std::string_view path) {
    if (!path.starts_with('/'))
        return std::string(path);
    for (std::string_view name : {std::string_view(root.path), std::string_view(root.real)}) {
        while (name.size() > 1 && name.ends_with('/'))
            name.remove_suffix(1);
        if (!name.starts_with('/') || !path.starts_with(name))
            continue;
        if (name.size() > 1 && path.size() > name.size() && path[name.size()] != '/')
            continue;
        std::string_view rest = path.substr(name.size());
        while (rest.starts_with('/'))
            rest.remove_prefix(1);
        return std::string(rest.empty() ? "." : rest);
    }
    return std::nullopt;
}

// A relative path as the scan names a file: its "." and empty names dropped
// and each ".." taking the name before it back. Nothing where that leaves no
// name or climbs above the root, or where the path ends in "/" (a directory).
std::optional<std::string> scan_form(std::string_view path) {
    if (path.ends_with('/'))
        return std::nullopt;
    std::vector<std::string_view> names;
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos)
            slash = path.size();
        const std::string_view name = path.substr(at, slash - at);
        at = slash + 1;
        if (name.empty() || name == ".")
            continue;
        if (name != "..")
            names.push_back(name);
        else if (names.empty())
            return std::nullopt;
        else
            names.pop_back();
    }
    std::string form;
    for (const std::string_view name : names)
        form.append(form.empty() ? "" : "/").append(name);
    if (form.empty())
        return std::nullopt;
    return form;
}

// Read the chosen file at `relative` (to the root) where the scan takes it
// in, both by the path it is chosen by (`scan_form`) and by the real path of
// the file that path leads to: a regular file below the root, reached through
// no directory that the scan leaves out, and left out by no ignore rule of
// `rules`. Skipped otherwise (missing, not a regular file, outside, left out,
// or its real path unknown). The file is opened as an entry of its folder,
// the folder and the links at its name followed only within the root, and
// its real path is its folder's and its name (which needs no /proc). What is
// read is the file opened once and checked, so a link turned elsewhere
// meanwhile shows nothing else. A file that no memory holds throws
// `std::bad_alloc`.
Reading read_chosen(const ProjectRoot &root, WalkHooks &rules, const std::string &relative, std::string &bytes,
                    int &error) {
    nb::gil_scoped_release unlocked;
    struct stat info;
    // The path first, then the type, so that a file left out by its name, a
    // device or a pipe is not even opened.
    const std::optional<std::string> named = scan_form(relative);
    if (root.fd < 0 || relative.find('\0') != std::string::npos || !named || !takes_in(*named, rules) ||
        ::fstatat(root.fd, relative.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode))
        return Reading::skipped;
    orvo::EntryPlace place;
    const orvo::Descriptor file(orvo::open_within({root.fd, root.real}, relative, O_RDONLY, place));
    if (!file) {
        if (errno == EXDEV || errno == ESTALE)
            return Reading::skipped;  // it lies outside the root, or was swapped meanwhile
        error = errno;
        return Reading::failed;
    }
    const std::optional<std::string> folder = orvo::real_path_of(place.directory.get());
    const std::string real = folder ? orvo::join_path(*folder, place.name) : std::string();
    if (!folder || !orvo::lies_below(real, root.real) ||
        !takes_in(std::string_view(real).substr(root.real == "/" ? 1 : root.real.size() + 1), rules))
        return Reading::skipped;
    if (orvo::read_open_file(file.get(), bytes))
        return Reading::read;
    if (errno == EISDIR || errno == EINVAL)
        return Reading::skipped;  // no longer a regular file
    error = errno;
    return Reading::failed;
}

// A file's bytes as Python's text reading gives them: strict UTF-8, line
// ends made "\n".
nb::str decoded(const std::string &bytes) {
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
    if (!text.is_valid())
        throw nb::python_error();
    if (bytes.find('\r') == std::string::npos)
        return nb::borrow<nb::str>(text);
    return orvo::to_str(orvo::normalize_newlines(bytes));
}

nb::dict read_files_content(nb::handle self, nb::handle file_paths) {
    nb::list paths = orvo::arg_list(file_paths, "file_paths");
    const Py_ssize_t count = PyList_GET_SIZE(paths.ptr());
    if (count > max_read_files) {
        orvo::print(orvo::joined(
            {nb::str("\n⚠️  "), text("warning"), nb::str(" "), text("quorlin_max_files_exceeded", nb::int_(count))}));
        orvo::print(orvo::joined({nb::str("ℹ️  "), text("quorlin_reading_limited", max_read_files)}));
    }
    nb::object chosen = nb::steal(PyList_GetSlice(paths.ptr(), 0, max_read_files));
    if (!chosen.is_valid())
        throw nb::python_error();
    const ProjectRoot root = project_root_of(self);  // the chosen files are read below it
    orvo::NativeWork work;
    const std::unique_ptr<WalkHooks> rules = scan_rules(self, work);  // and only where the scan takes them in
    nb::dict contents;
    orvo::for_each_item(chosen, [&](nb::handle item) {
        const std::optional<std::string> encoded = encodable_path(item, "file_paths");
        if (!encoded)
            return;  // no file can have that name
        const std::optional<std::string> relative = below_root(root, *encoded);
        if (!relative)
            return;  // outside the root
        const std::string path = orvo::join_path(root.path, *encoded);
        nb::object value = orvo::guard(
            [&]() -> nb::object {
                std::string bytes;
                int error = 0;
                const Reading reading = read_chosen(root, *rules, *relative, bytes, error);
                if (reading == Reading::skipped)
                    return nb::object();
                if (reading == Reading::failed)
                    orvo::raise_os_error(error, path);
                return decoded(bytes);
            },
            [&](nb::python_error &failure) -> nb::object {
                nb::str error_text = orvo::error_text(failure);
                orvo::print(text("quorlin_read_file_error", orvo::visible_text(item), error_text));
                return orvo::joined({nb::str("# "), text("read_failed"), nb::str(": "), error_text});
            });
        if (value.is_valid())
            contents[item] = value;
    });
    return contents;
}

}  // namespace

nb::object ask_for_files(nb::handle prompt, const std::function<std::string()> &list_text) {
    return orvo::guard(
        [&] { return with_client([&](nb::handle client) { return choose_files(prompt, list_text, client); }); },
        [](nb::python_error &error) -> nb::object {
            orvo::print(text("quorlin_analysis_error", orvo::error_text(error)));
            return nb::none();
        });
}

void register_selection(QuorlinClass &cls) {
    cls.def("_format_file_list_for_ai", &format_file_list_for_ai,
            nb::sig("def _format_file_list_for_ai(self, file_list: list[dict]) -> str"), "file_list"_a.none(),
            "The file list as the chat model is shown it: per file its path, definitions and comments.")
        .def("_ask_ai_for_files", &ask_ai_for_files,
             nb::sig("def _ask_ai_for_files(self, user_prompt: str, file_list: list[dict]) -> list | None"),
             "user_prompt"_a.none(), "file_list"_a.none(),
             "Ask the chat model which files matter for the task: the paths it chose, as it gave them, or None "
             "after a printed message.")
        .def("_read_files_content", &read_files_content,
             nb::sig("def _read_files_content(self, file_paths: list[str]) -> dict[str, str]"), "file_paths"_a.none(),
             "The texts of at most the first 8 chosen files, by the path as given. A path that is missing, not a "
             "regular file, resolves outside the project root or names a file that the scan leaves out (by the "
             "default names or the .gitignore, by the path given or the file's real path) is left out; a file "
             "that cannot be read or decoded maps to a placeholder after a printed message.");
}

}  // namespace quorlin
