// The class Osmeran: comments of the comment document written into the source
// files, one line at a time.
#include "bindings.hpp"
#include "file_job.hpp"

#include <orvo/hash.hpp>
#include <orvo/languages.hpp>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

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

// What one file gets: the entries applied in memory to its content.
struct Rewrite {
    std::vector<Outcome> outcomes;
    std::optional<std::string> content;  // the new content, where anything changed
    // The file is no longer the content its entries were extracted from, and
    // they would change it (or fail on it): nothing is written.
    bool stale = false;
};

// The entries are applied only to the content whose digest the element
// records, or where none of them would change the file or fail on it: each
// comment already says what its entry says, as after an earlier run of the
// same document. A text that cannot be written fails on any content: it
// tells nothing of the file. Nothing when the file cannot be read or decoded.
std::optional<Rewrite> rewrite(Readers &readers, const FileJob &job, const std::vector<Entry> &entries) {
    std::string raw;
    if (!orvo::read_open_file(job.fd.get(), raw) || !orvo::is_valid_utf8(raw))
        return std::nullopt;
    const orvo::CommentSyntax syntax = syntax_of(job.language, job.prefix);
    const std::string suffix = orvo::lower_suffix(job.shown);  // in lower case, as the readers key it
    Injection injection(raw, job.language, syntax, job.prefix, [&] { return readers.read(job.language, suffix, raw); });
    Rewrite result{injection.apply(entries), std::nullopt};
    if (job.recorded && *job.recorded != orvo::content_digest(raw))
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (result.outcomes[i] == Outcome::written ||
                (result.outcomes[i] == Outcome::refused && injection.refusals()[i] != Refusal::unencodable))
                result.stale = true;
    if (injection.changed() && !result.stale)
        result.content = injection.result();
    return result;
}

// Apply entries to the file of `job` (see `rewrite`); the outcome of each,
// with those written turned into failures where the file could not be
// written.
std::optional<Rewrite> inject_into(Readers &readers, const FileJob &job, const std::vector<Entry> &entries) {
    std::optional<Rewrite> done = rewrite(readers, job, entries);
    if (!done)
        return std::nullopt;
    if (done->content) {
        bool saved = orvo::guard(
            [&] {
                write_back(job, *done->content);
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

// The language of the file at `path` (a pathlib.Path) for `job`, and the
// prefix of a comment of its own there, or nothing where the language has
// none. The language is asked once; a subclass's own
// `_get_language_comment_prefix` (`own_prefix` false) gives the prefix.
std::optional<std::string> language_and_prefix(nb::handle self, nb::handle path, bool own_prefix, FileJob &job) {
    std::optional<std::string> prefix;
    if (own_prefix) {
        job.language = language_of(self, path);
        if (const char *own = orvo::line_prefix(job.language))
            prefix = own;
        return prefix;
    }
    nb::object given = self.attr("_get_language_comment_prefix")(path);
    if (!given.is_none())
        prefix = orvo::arg_str(given, "comment prefix");
    job.language = language_of(self, path);
    return prefix;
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
            FileJob job;
            job.shown = path;
            job.language = language_of(self, file_path);
            job.prefix = prefix;
            if (open_anywhere(path, job) != 0)
                return false;
            Readers readers;
            std::optional<Rewrite> done = inject_into(readers, job, {Entry{line, text, true, false}});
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
// int that `int()` made of its str, as failures name it) and its text.
struct Read {
    nb::object number;
    std::string text;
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
    const bool own_prefix = orvo::is_native_method(self, nb::type<Osmeran>(), "_get_language_comment_prefix");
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
        FileJob job;
        const int error = name && below ? open_below(*below, *name, job) : ENOENT;
        if (error != 0) {
            // The document may come from elsewhere: nothing outside the base
            // directory is touched, whatever ".." or links say.
            errors.append(
                orvo::joined(error == EXDEV ? "Path outside the base directory: " : "File not found: ", file));
            return;
        }
        job.shown = orvo::to_utf8(file);
        job.recorded = recorded;
        // A file of a language without a line prefix takes no comment, but
        // an entry that leaves its comment as it stands passes there too.
        std::optional<std::string> prefix = language_and_prefix(self, path, own_prefix, job);
        const bool supported = prefix.has_value();
        job.prefix = prefix.value_or("");
        const long long skipped_before = skipped_multiline;

        // The entries first, all of them: a value of the wrong type ends the
        // run before this file is touched.
        std::vector<Read> reads;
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
        // A text that cannot be written as UTF-8 (a lone surrogate) keeps its
        // place among the entries, but is never written.
        std::vector<Entry> entries;
        for (const Read &read : reads)
            entries.push_back(Entry{orvo::clamp_int64(read.number), read.text, orvo::is_valid_utf8(read.text)});

        std::optional<Rewrite> done = inject_into(readers, job, entries);
        if (done && done->stale) {
            errors.append(orvo::joined({file, nb::str(" changed since its comments were extracted; extract again")}));
            return;
        }
        bool file_modified = false;
        bool unsupported = !supported && reads.empty() && skipped_multiline == skipped_before;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            Outcome outcome = done ? done->outcomes[i] : Outcome::refused;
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
