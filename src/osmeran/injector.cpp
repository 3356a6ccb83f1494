// The class Osmeran: comments of the comment document written into the source
// files, one line at a time.
#include "bindings.hpp"

#include <orvo/files.hpp>
#include <orvo/hash.hpp>
#include <orvo/languages.hpp>
#include <orvo/replace.hpp>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osmeran {

using namespace nb::literals;

namespace {

// All state of an instance lives in its dictionary: `extractor` (a Nestrel).
struct Osmeran {};

// A member of a record, the empty str when it is absent.
nb::object member(nb::handle record, const char *key) {
    PyObject *value = PyDict_GetItemString(record.ptr(), key);
    return value ? nb::borrow(value) : nb::object(nb::str(""));
}

// The language that the extractor gives a path, "" when none.
std::string language_of(nb::handle self, nb::handle path) {
    nb::object language = self.attr("extractor").attr("_get_language")(path);
    return PyUnicode_Check(language.ptr()) ? orvo::to_utf8(language) : std::string();
}

// The comment syntax of a language; a language that has none here gets the
// line comments that `prefix` opens, and nothing more.
orvo::CommentSyntax syntax_of(const std::string &language, const std::string &prefix) {
    if (const orvo::CommentSyntax *syntax = orvo::comment_syntax(language))
        return *syntax;
    orvo::CommentSyntax plain{};
    plain.language = "";
    plain.line[0] = prefix.c_str();
    return plain;
}

// What one file, open at `fd`, gets: the entries applied in memory to its
// content. Nothing when it cannot be read or decoded.
struct Rewrite {
    std::vector<Outcome> outcomes;
    std::optional<std::string> content;  // the new content, where anything changed
    // The file is no longer the content its entries were extracted from, and
    // they would change it (or fail on it): nothing is written.
    bool stale = false;
};

// The entries are applied only to the content whose digest the element
// records (`recorded`, where it records one), or where none of them would
// change the file or fail on it: each comment already says what its entry
// says, as after an earlier run of the same document.
std::optional<Rewrite> rewrite(Readers &readers, int fd, const std::string &path, const std::string &language,
                               const std::string &prefix, const std::vector<Entry> &entries,
                               const std::optional<std::string> &recorded) {
    std::string raw;
    if (!orvo::read_open_file(fd, raw) || !orvo::is_valid_utf8(raw))
        return std::nullopt;
    const orvo::CommentSyntax syntax = syntax_of(language, prefix);
    const std::string suffix = orvo::lower_suffix(path);  // in lower case, as the readers key it
    Injection injection(raw, language, syntax, prefix, [&] { return readers.read(language, suffix, raw); });
    Rewrite result{injection.apply(entries), std::nullopt};
    if (recorded && *recorded != orvo::content_digest(raw))
        for (Outcome outcome : result.outcomes)
            if (outcome == Outcome::written || outcome == Outcome::refused)
                result.stale = true;
    if (injection.changed() && !result.stale)
        result.content = injection.result();
    return result;
}

// A source file to rewrite: the folder that holds it, held open, its name
// there and what was found at that name (`place`), and the file opened to be
// read. It is written back through the same folder, at the same name, and
// only where that still holds the file that was read.
struct Source {
    orvo::EntryPlace place;
    orvo::Descriptor fd;
};

// Open the file found at `source.place` (its links followed already) to
// read it, where it is still that file; never waiting on a pipe. 0, or the
// error number.
int open_found(Source &source) {
    const orvo::EntryPlace &place = source.place;
    if (!place.exists)
        return ENOENT;
    source.fd = orvo::Descriptor(
        ::openat(place.directory.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    if (!source.fd || ::fstat(source.fd.get(), &opened) != 0)
        return errno;
    return opened.st_dev == place.found.st_dev && opened.st_ino == place.found.st_ino ? 0 : ESTALE;
}

// The file that `name` names below the base directory `base`: its folder
// opened below the base, once, the links at its name followed only below
// the base, and the file opened in that folder. 0, or the error number:
// EXDEV for a file that lies elsewhere, the base itself included.
int open_below(const orvo::OpenDirectory &base, std::string name, Source &source) {
    // An absolute name below the base's real path is taken from the base.
    if (name.starts_with('/') && orvo::lies_below(name, base.real)) {
        const std::size_t start = name.find_first_not_of('/', base.real.size());
        name = start == std::string::npos ? "." : name.substr(start);
    }
    const std::size_t slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    source.place.name = slash == std::string::npos ? name : name.substr(slash + 1);
    if (source.place.name.empty() || source.place.name == "." || source.place.name == "..") {
        folder = name;  // a directory's own name: that directory
        source.place.name = ".";
    }
    try {
        source.place.directory = orvo::open_directory_within(base, base.fd.get(), folder, name);
        orvo::follow_links_within(base, source.place, name);
    } catch (const orvo::OsError &error) {
        return error.error;
    }
    struct stat top;
    if (source.place.exists && ::fstat(base.fd.get(), &top) == 0 && source.place.found.st_dev == top.st_dev &&
        source.place.found.st_ino == top.st_ino)
        return EXDEV;  // the base directory lies beneath itself, but not below
    return open_found(source);
}

// The file at `path`, wherever it lies: its folder (links followed as `open`
// follows them), and the file opened there. 0, or the error number.
int open_anywhere(const std::string &path, Source &source) {
    orvo::EntryPlace &place = source.place;
    try {
        const std::string real = orvo::resolved_path(path);  // links at its name followed
        const std::size_t slash = real.rfind('/');
        place.name = real.substr(slash + 1);
        place.directory = orvo::Descriptor(
            ::open(slash == 0 ? "/" : real.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    } catch (const orvo::OsError &error) {
        return error.error;
    }
    if (!place.directory ||
        ::fstatat(place.directory.get(), place.name.c_str(), &place.found, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    place.exists = true;
    return open_found(source);
}

// Replace the file of `source` by `data`, through the folder it was read in,
// where that folder still holds it under its name: a link or another file
// put in its place is never written. Failures throw `orvo::OsError` naming
// `shown`.
void write_back(const Source &source, const std::string &shown, std::string_view data) {
    struct stat opened;
    if (::fstat(source.fd.get(), &opened) != 0)
        throw orvo::OsError(errno, shown);
    orvo::replace_file_at(source.place.directory.get(), source.place.name, shown, data, 0666, &opened);
}

// Apply entries to the file of `source` (see `rewrite`); the outcome of each,
// with those written turned into failures where the file could not be
// written.
std::optional<Rewrite> inject_into(Readers &readers, const Source &source, const std::string &path,
                                   const std::string &shown, const std::string &language, const std::string &prefix,
                                   const std::vector<Entry> &entries, const std::optional<std::string> &recorded) {
    std::optional<Rewrite> done = rewrite(readers, source.fd.get(), path, language, prefix, entries, recorded);
    if (!done)
        return std::nullopt;
    if (done->content) {
        bool saved = orvo::guard(
            [&] {
                write_back(source, shown, *done->content);
                return true;
            },
            [](nb::python_error &) { return false; });
        if (!saved)
            for (Outcome &outcome : done->outcomes)
                if (outcome == Outcome::written)
                    outcome = Outcome::refused;
    }
    return done;
}

void init(Osmeran *self) {
    new (self) Osmeran();
    nb::find(self).attr("extractor") = orvo::module("osmeran").attr("Nestrel")();
}

nb::object comment_prefix(nb::handle self, nb::handle file_path) {
    nb::object language = self.attr("extractor").attr("_get_language")(file_path);
    if (!PyUnicode_Check(language.ptr()))
        return nb::none();
    const char *prefix = orvo::line_prefix(orvo::to_utf8(language));
    return prefix ? nb::object(nb::str(prefix)) : nb::none();
}

// The line number a str names, or None when it is not one positive number.
nb::object validate_line_number(nb::handle, nb::handle line_str) {
    std::string text = orvo::arg_str(line_str, "line_str");
    if (text.find('-') != std::string::npos)
        return nb::none();                             // a range, or a negative number
    PyObject *number = PyNumber_Long(line_str.ptr());  // Python's int(): blanks and "+" allowed
    if (!number) {
        PyErr_Clear();
        return nb::none();
    }
    nb::object value = nb::steal(number);
    return value > nb::int_(0) ? value : nb::none();
}

bool inject_to_file(nb::handle self, nb::handle file_path, nb::handle line_num, nb::handle comment,
                    nb::handle comment_prefix) {
    std::string path = orvo::arg_path(file_path, "file_path");
    long long line = orvo::clamp_int64(orvo::arg_int(line_num, "line_num"));
    std::string text = orvo::arg_str(comment, "comment");
    std::string prefix = orvo::arg_str(comment_prefix, "comment_prefix");
    return orvo::guard(
        [&] {
            if (path.find('\0') != std::string::npos || !orvo::is_valid_utf8(text))
                return false;
            std::string language = language_of(self, file_path);
            Source source;
            if (open_anywhere(path, source) != 0)
                return false;
            Readers readers;
            std::optional<Rewrite> done =
                inject_into(readers, source, path, path, language, prefix, {Entry{line, text, false}}, std::nullopt);
            return done && (done->outcomes.front() == Outcome::written || done->outcomes.front() == Outcome::unchanged);
        },
        [](nb::python_error &) { return false; });
}

nb::object load_comments_from_json(nb::handle, nb::handle json_path) {
    std::string path = orvo::arg_path(json_path, "json_path");
    return orvo::guard(
        [&]() -> nb::object {
            struct stat info;
            std::string raw;
            if (::stat(path.c_str(), &info) != 0 || !orvo::read_regular_file(path, raw) || !orvo::is_valid_utf8(raw))
                return nb::none();
            nb::object document = orvo::module("json").attr("loads")(orvo::to_str(raw));
            return PyList_Check(document.ptr()) ? document : nb::none();
        },
        [](nb::python_error &) { return nb::none(); });
}

// The digest of the content an element's comments were extracted from, where
// the element records one; a value that is no digest text matches no content.
std::optional<std::string> recorded_digest(nb::handle element) {
    PyObject *value = PyDict_GetItemString(element.ptr(), "digest");
    if (!value)
        return std::nullopt;
    return PyUnicode_Check(value) ? orvo::to_utf8(nb::handle(value)) : std::string();
}

// One entry of an element as read from the document: its line number (the
// str `int()` made of it) and its content, trimmed.
struct Read {
    nb::object number;
    std::string content;
};

nb::dict inject_comments(nb::handle self, nb::handle comments_data, nb::handle current_dir) {
    nb::list document = orvo::arg_list(comments_data, "comments_data");
    std::string base = current_dir.is_none() ? orvo::working_directory() : orvo::arg_path(current_dir, "current_dir");
    if (base.find('\0') != std::string::npos)
        orvo::raise(PyExc_ValueError, "embedded null byte");
    nb::object base_path = orvo::module("pathlib").attr("Path")(orvo::path_to_str(base));
    // The base directory is opened once: every file is opened below it, in
    // its folder opened below it, and written through that folder.
    std::optional<orvo::OpenDirectory> below = orvo::open_directory(base.empty() ? "." : base, O_PATH);

    long long files_modified = 0, comments_injected = 0, skipped_multiline = 0;
    nb::list errors;
    Readers readers;
    // Python code runs between the steps (a subclass's methods, a value's
    // `__bool__`) and may change the document: it is read item by item.
    orvo::for_each_item(document, [&](nb::handle item) {
        nb::dict element = element_of(item);
        nb::object file = member(element, "file");
        if (!orvo::truthy(file))
            return;  // no file named: skipped without a word
        const std::optional<std::string> recorded = recorded_digest(element);
        if (!PyUnicode_Check(file.ptr()))
            orvo::raise(PyExc_TypeError, "the 'file' of an element must be str, not " + orvo::type_name(file));
        nb::object path = base_path / file;
        // A name that cannot be one (a NUL, a lone surrogate that stands for
        // no byte) names no file.
        std::optional<std::string> name = orvo::guard(
            [&]() -> std::optional<std::string> {
                std::string bytes = orvo::arg_path(file, "file");
                if (bytes.find('\0') != std::string::npos)
                    return std::nullopt;
                return bytes;
            },
            [](nb::python_error &) -> std::optional<std::string> { return std::nullopt; });
        Source source;
        const int error = name && below ? open_below(*below, *name, source) : ENOENT;
        if (error != 0) {
            // The document may come from elsewhere: nothing outside the base
            // directory is touched, whatever ".." or links say.
            errors.append(
                orvo::joined(error == EXDEV ? "Path outside the base directory: " : "File not found: ", file));
            return;
        }
        // A file of a language without a line prefix takes no comment, but
        // an entry that leaves its comment as it stands passes there too.
        nb::object prefix_object = self.attr("_get_language_comment_prefix")(path);
        const bool supported = !prefix_object.is_none();
        std::string prefix = supported ? orvo::arg_str(prefix_object, "comment prefix") : std::string();
        std::string language = language_of(self, path);
        const long long skipped_before = skipped_multiline;

        // The entries first, all of them: a value of the wrong type ends the
        // run before this file is touched.
        std::vector<Read> reads;
        std::vector<Entry> entries;
        orvo::for_each_item(entries_of(element), [&](nb::handle entry) {
            if (!PyDict_Check(entry.ptr()))
                orvo::raise(PyExc_TypeError, "each comment entry must be a dict, not " + orvo::type_name(entry));
            nb::object line = member(entry, "line");
            nb::object content = member(entry, "content");
            if (!orvo::truthy(line) || !orvo::truthy(content))
                return;
            if (!PyUnicode_Check(line.ptr()))
                orvo::raise(PyExc_TypeError, "the 'line' of a comment entry must be str, not " + orvo::type_name(line));
            nb::object number = validate_line_number(self, line);
            if (number.is_none()) {
                ++skipped_multiline;
                return;
            }
            if (!PyUnicode_Check(content.ptr()))
                orvo::raise(PyExc_TypeError,
                            "the 'content' of a comment entry must be str, not " + orvo::type_name(content));
            reads.push_back(Read{number, orvo::to_utf8(content)});
        });
        for (const Read &read : reads)
            entries.push_back(Entry{orvo::clamp_int64(read.number), read.content, true});
        // A text that cannot be written as UTF-8 (a lone surrogate) has its
        // place among the entries, but is never written.
        std::vector<bool> writable;
        for (Entry &entry : entries) {
            writable.push_back(orvo::is_valid_utf8(entry.content));
            if (!writable.back())
                entry.content = "\n";
        }

        std::optional<Rewrite> done =
            inject_into(readers, source, *name, orvo::to_utf8(file), language, prefix, entries, recorded);
        if (done && done->stale) {
            errors.append(orvo::joined({file, nb::str(" changed since its comments were extracted; extract again")}));
            return;
        }
        bool file_modified = false;
        bool unsupported = !supported && reads.empty() && skipped_multiline == skipped_before;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            Outcome outcome = !done ? Outcome::refused : !writable[i] ? Outcome::refused : done->outcomes[i];
            switch (outcome) {
            case Outcome::written:
            case Outcome::unchanged:
                ++comments_injected;
                file_modified = true;
                break;
            case Outcome::several_lines:
                ++skipped_multiline;  // a comment of several lines has no single line to go on
                break;
            case Outcome::empty:
                break;
            case Outcome::refused:
                if (!supported) {
                    unsupported = true;  // told once for the file
                    break;
                }
                errors.append(
                    orvo::joined("Failed to inject comment at line " + orvo::to_utf8(reads[i].number) + " in ", file));
                break;
            }
        }
        if (unsupported)
            errors.append(orvo::joined("Unsupported file type: ", file));
        if (file_modified)
            ++files_modified;
    });
    nb::dict stats;
    stats["files_modified"] = files_modified;
    stats["comments_injected"] = comments_injected;
    stats["skipped_multiline"] = skipped_multiline;
    stats["errors"] = errors;
    return stats;
}

}  // namespace

nb::dict element_of(nb::handle element) {
    if (!PyDict_Check(element.ptr()))
        orvo::raise(PyExc_TypeError,
                    "each element of the comment document must be a dict, not " + orvo::type_name(element));
    return nb::borrow<nb::dict>(element);
}

nb::list entries_of(nb::handle element) {
    PyObject *value = PyDict_GetItemString(element.ptr(), "comments");
    if (!value)
        return nb::list();
    if (PyList_Check(value))
        return nb::borrow<nb::list>(value);
    if ((PyUnicode_Check(value) || PyDict_Check(value)) && PyObject_Length(value) == 0)
        return nb::list();
    orvo::raise(PyExc_TypeError,
                "the 'comments' of an element must be a list, not " + orvo::type_name(nb::handle(value)));
}

void register_injector(nb::module_ &m) {
    nb::class_<Osmeran>(m, "Osmeran", nb::dynamic_attr(),
                        "Writes comments of the comment document into source files, one line at a time.")
        .def("__init__", &init, nb::sig("def __init__(self) -> None"),
             "Build an injector with its own Nestrel (which reads the ignore list).")
        .def("_get_language_comment_prefix", &comment_prefix,
             nb::sig("def _get_language_comment_prefix(self, file_path: str | os.PathLike) -> str | None"),
             "file_path"_a.none(), "The text that opens a single-line comment in the language of a path, or None.")
        .def("_validate_line_number", &validate_line_number,
             nb::sig("def _validate_line_number(self, line_str: str) -> int | None"), "line_str"_a.none(),
             "The line number a str names as an int, or None when it is not one positive number.")
        .def("_inject_comment_to_file", &inject_to_file,
             nb::sig("def _inject_comment_to_file(self, file_path: str | os.PathLike, line_num: int, comment: str, "
                     "comment_prefix: str) -> bool"),
             "file_path"_a.none(), "line_num"_a.none(), "comment"_a.none(), "comment_prefix"_a.none(),
             "Put one comment on one line of a file; True when the file was rewritten or the comment already "
             "stood on that line.")
        .def("load_comments_from_json", &load_comments_from_json,
             nb::sig("def load_comments_from_json(self, json_path: str | os.PathLike) -> list | None"),
             "json_path"_a.none(),
             "The comment document at a path as a list, or None when it is missing, unreadable or not a "
             "JSON array.")
        .def("inject_comments", &inject_comments,
             nb::sig("def inject_comments(self, comments_data: list, current_dir: str | os.PathLike | None = None) "
                     "-> dict"),
             "comments_data"_a.none(), "current_dir"_a = nb::none(),
             "Apply a comment document under a base directory (default: the working directory) and return "
             "the statistics: files_modified, comments_injected, skipped_multiline, errors.");
}

}  // namespace osmeran
