// A Quorlin's view of its project: construction, the definitions of one file,
// the file list (as records, or straight as the text the chat model is
// shown) and the tree, walked with the matcher of the root's .gitignore.
#include "bindings.hpp"
#include "prompts.hpp"
#include "walk.hpp"

#include <nestrel/engine.hpp>

#include <orvo/files.hpp>
#include <orvo/languages.hpp>
#include <orvo/text.hpp>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

namespace quorlin {

using namespace nb::literals;

namespace {

// One path matched at a time in this process. A matcher on the Hyperscan
// backend has one scratch space and lets other threads run while it scans,
// so a second scan of the same matcher meanwhile would fail ("scratch in
// use"). Recursive, for a matcher of the caller's that walks again.
std::recursive_mutex matching;

// The walk's questions answered with Python, for a walk that runs without
// the GIL (`work`): the ignore matcher's `match_file`, asked with the GIL
// held; the walk's checkpoint, which lets Ctrl-C stop it. Once stopped, every
// path is left out.
class PythonHooks : public WalkHooks {
public:
    PythonHooks(nb::handle matcher, orvo::NativeWork &work) : work_(work) {
        // A matcher without patterns (or none at all) leaves nothing out.
        if (!matcher.is_none() && orvo::truthy(matcher)) {
            matcher_ = nb::borrow(matcher);
            match_file_ = matcher.attr("match_file");
            rules_ = rule_set_of(matcher);
        }
    }

    bool ignored(std::string_view relative) override {
        if (!match_file_.is_valid())
            return false;
        if (work_.stopped())
            return true;
        // Taken without the GIL: the holder may need the GIL to finish.
        std::lock_guard<std::recursive_mutex> lock(matching);
        return work_.with_gil([&] {
            nb::str path = orvo::path_to_str(relative);
            // A path of the walk is relative and holds no "." step: pathspec's
            // normalization keeps it, and its `match_file` answers what its
            // backend does (which matches any str, UTF-8 or not).
            if (rules_.is_valid() && !relative.starts_with('/') && !relative.starts_with("./"))
                return orvo::truthy(rule_set_match(rules_, path)[0]);
            if (!orvo::is_valid_utf8(relative))
                return orvo::truthy(by_code_points()(path));
            return orvo::truthy(match_file_(path));
        });
    }

    bool checkpoint() override { return work_.checkpoint(); }

private:
    // A name that is not UTF-8 (its str holds lone surrogates) cannot be
    // handed to Hyperscan, which scans UTF-8: a `PathSpec` matches it with a
    // copy of its patterns on the default backend, which gives the same answers.
    nb::object by_code_points() {
        if (!by_code_points_.is_valid()) {
            nb::object path_spec = quorlin::self().attr("pathspec").attr("PathSpec");
            const int is_spec = PyObject_IsInstance(matcher_.ptr(), path_spec.ptr());
            if (is_spec < 0)
                throw nb::python_error();
            if (!is_spec)
                by_code_points_ = match_file_;  // a matcher of the caller's own
            else
                by_code_points_ =
                    nb::handle(matcher_.type())(matcher_.attr("patterns"), "backend"_a = "simple").attr("match_file");
        }
        return by_code_points_;
    }

    orvo::NativeWork &work_;
    nb::object matcher_;
    nb::object match_file_;
    nb::object rules_;  // its `_RuleSet`, asked directly
    nb::object by_code_points_;
};

}  // namespace

std::unique_ptr<WalkHooks> scan_rules(nb::handle self, orvo::NativeWork &work) {
    return std::make_unique<PythonHooks>(self.attr("gitignore_spec"), work);
}

namespace {

// ------------------------------------------------------------- construction

void init(Quorlin *quorlin) {
    new (quorlin) Quorlin();
    nb::object self = nb::find(quorlin);
    self.attr("current_dir") = orvo::path_to_str(orvo::working_directory());
    project_root_of(self);  // the root is opened now, once
    self.attr("gitignore_spec") = self.attr("_load_gitignore")();
    self.attr("nestrel") = quorlin::self().attr("Nestrel")();
}

// ---------------------------------------------------------------- the scan

// The texts as a list of str.
nb::list str_list(const std::vector<std::string> &texts) {
    nb::list list;
    for (const std::string &text : texts)
        list.append(orvo::to_str(text));
    return list;
}

nb::list definitions_of(nb::handle, nb::handle file_path) {
    const std::optional<std::string> path = encodable_path(file_path, "file_path");
    const CharClasses &classes = python_char_classes();
    std::vector<std::string> names;
    if (path && path->find('\0') == std::string::npos) {
        nb::gil_scoped_release unlocked;
        names = definitions_of_file(*path, classes);
    }
    return str_list(names);
}

// A file entry shows at most this many comments, each cut to this many
// characters.
constexpr std::size_t SHOWN_COMMENTS = 3;
constexpr std::size_t COMMENT_LENGTH = 100;

// The first comment texts of a file, each cut, as a caller's extraction
// returned them; nothing when it found none.
std::optional<nb::list> first_comments(nb::handle extracted) {
    if (extracted.is_none() || !orvo::truthy(extracted))
        return std::nullopt;
    std::optional<nb::object> comments = orvo::field(extracted, "comments");
    if (!comments || !orvo::truthy(*comments))
        return std::nullopt;
    nb::object first = nb::steal(PySequence_GetSlice(comments->ptr(), 0, static_cast<Py_ssize_t>(SHOWN_COMMENTS)));
    if (!first.is_valid())
        throw nb::python_error();
    nb::list cut;
    for (nb::handle comment : first) {
        nb::object content = comment["content"];
        nb::object head = nb::steal(PySequence_GetSlice(content.ptr(), 0, static_cast<Py_ssize_t>(COMMENT_LENGTH)));
        if (!head.is_valid())
            throw nb::python_error();
        cut.append(head);
    }
    return cut;
}

// What the scan reads and extracts of the project's source files itself:
// each file is read once, through the root held open and checked to lie
// below it, for the Nestrel's own comment extraction and for the definition
// finder, where neither has been replaced. An extraction that a caller put in
// place is asked by path.
class SourceReader {
public:
    SourceReader(nb::handle self, const ProjectRoot &root)
        : self_(self), extractor_(self.attr("nestrel")), root_(root), classes_(python_char_classes()),
          own_comments_(orvo::is_native_method(extractor_, orvo::module("nestrel").attr("Nestrel"),
                                               "extract_comments_from_file")),
          own_definitions_(orvo::is_native_method(self, nb::type<Quorlin>(), "_extract_definitions_from_file")) {
        if (own_comments_) {
            ignore_ = orvo::str_items(extractor_.attr("gitignore_patterns"), "gitignore_patterns");
            working_directory_ = orvo::working_directory();
        }
    }

    // Whether both extractions are the system's own.
    bool own() const { return own_comments_ && own_definitions_; }
    // The Nestrel whose table of suffixes says what is a source file.
    nb::handle extractor() const { return extractor_; }

    // Read the file at `relative` (its full path `path`) when an extraction
    // of the system's own has rules for it; a file that cannot be read, or
    // that no memory holds, gives nothing. A lack of descriptors or memory
    // on the way raises its `OSError`. The Nestrel's rules go by path:
    // its ignore list, relative to the working directory, and the language of
    // the suffix.
    void read(const std::string &relative, const std::string &path) {
        path_ = path;
        relative_ = relative;
        read_ = false;
        std::optional<std::string_view> below;
        patterns_ = own_comments_ ? nestrel::patterns_for(nestrel::normalize_path(path_), working_directory_, ignore_,
                                                          below)
                                  : nullptr;
        if (!patterns_ && !(own_definitions_ && suffix_group(orvo::lower_suffix(relative))))
            return;
        int error = 0;
        read_ = orvo::guard(
            [&] {
                nb::gil_scoped_release unlocked;
                const bool read = orvo::read_regular_file_beneath(root_.fd, relative, root_.real, bytes_);
                error = read ? 0 : errno;
                return read;
            },
            [](nb::python_error &) { return false; });
        if (orvo::lacks_resources(error))
            orvo::raise_os_error(error, path);  // not a file that cannot be read: the scan ends
    }

    // The first comments of the file read as the Nestrel's own extraction
    // finds them, each cut; none when it finds none.
    std::vector<std::string> own_comments() {
        std::vector<std::string> cut;
        if (!read_ || !patterns_)
            return cut;
        nestrel::Comments found;
        const bool extracted = orvo::guard(
            [&] {
                nb::gil_scoped_release unlocked;
                engine_.extract_bytes(bytes_, *patterns_, found);
                return true;
            },
            [](nb::python_error &) { return false; });
        for (std::size_t k = 0; extracted && k < found.items.size() && k < SHOWN_COMMENTS; ++k)
            cut.emplace_back(orvo::first_code_points(found.text(found.items[k]), COMMENT_LENGTH));
        return cut;
    }

    // The definitions of the file read, as the finder of the system's own
    // gives them.
    std::vector<std::string> own_definitions() {
        if (!read_)
            return {};
        nb::gil_scoped_release unlocked;
        return definitions_of_bytes(relative_, bytes_, classes_);
    }

    // The first comments of the file read, as the Nestrel's
    // `extract_comments_from_file(path)` finds them; nothing when it finds none.
    std::optional<nb::list> comments() {
        if (!own_comments_)
            return first_comments(extractor_.attr("extract_comments_from_file")(orvo::path_to_str(path_)));
        const std::vector<std::string> cut = own_comments();
        if (cut.empty())
            return std::nullopt;
        return str_list(cut);
    }

    // The definitions of the file read, as `_extract_definitions_from_file(path)` gives them.
    nb::object definitions() {
        if (!own_definitions_)
            return self_.attr("_extract_definitions_from_file")(orvo::path_to_str(path_));
        return str_list(own_definitions());
    }

private:
    nb::handle self_;
    nb::object extractor_;
    const ProjectRoot &root_;
    const CharClasses &classes_;
    const bool own_comments_, own_definitions_;
    std::vector<std::string> ignore_;
    std::string working_directory_;
    nestrel::Extractor engine_;  // the Nestrel's own extraction
    std::string path_, relative_, bytes_;
    const nestrel::Language *patterns_ = nullptr;  // the file's comment patterns, where the Nestrel extracts it
    bool read_ = false;
};

// The walk of the file list: `add(relative, supported)` for each file of the
// project below `root`, in order, where `supported` says that it is a source
// file of a suffix the Nestrel supports, which `reader` has just read.
template <typename Add>
void list_files(nb::handle self, const ProjectRoot &root, SourceReader &reader, Add &&add) {
    if (root.fd < 0 && orvo::lacks_resources(root.error))
        orvo::raise_os_error(root.error, root.path);
    orvo::NativeWork work;
    PythonHooks hooks(self.attr("gitignore_spec"), work);
    const std::vector<ProjectFile> files =
        root.fd < 0 ? std::vector<ProjectFile>() : work.run([&] { return project_files(root.fd, root.real, hooks); });

    nb::object supported = reader.extractor().attr("SUPPORTED_EXTENSIONS");
    for (const auto &[relative, readable] : files) {
        const std::string suffix = orvo::lower_suffix(relative);
        int known = 0;
        // Only a regular file below the root is read for its comments and
        // definitions: not a device or a pipe, and nothing a link leads to
        // outside.
        if (readable && !suffix.empty()) {
            // The table may be any mapping: its keys are compared with the
            // suffix as str.lower() gives it.
            nb::object lowered = orvo::path_to_str(suffix).attr("lower")();
            known = PySequence_Contains(supported.ptr(), lowered.ptr());
            if (known < 0)
                throw nb::python_error();
        }
        if (known)
            reader.read(relative, orvo::join_path(root.path, relative));
        add(relative, known != 0);
    }
}

nb::list get_file_list(nb::handle self) {
    const ProjectRoot root = project_root_of(self);
    SourceReader reader(self, root);
    nb::list file_list;
    list_files(self, root, reader, [&](const std::string &relative, bool supported) {
        nb::dict entry;
        entry["path"] = orvo::path_to_str(relative);
        if (supported) {
            if (std::optional<nb::list> comments = reader.comments())
                entry["comments"] = *comments;
            nb::object definitions = reader.definitions();
            if (orvo::truthy(definitions))
                entry["definitions"] = definitions;
        }
        file_list.append(entry);
    });
    return file_list;
}

// ---------------------------------------------------------------- the tree

nb::str generate_project_tree(nb::handle self) {
    const ProjectRoot root = project_root_of(self);
    orvo::NativeWork work;
    PythonHooks hooks(self.attr("gitignore_spec"), work);
    const std::size_t slash = root.path.rfind('/');
    const std::string name = slash == std::string::npos ? root.path : root.path.substr(slash + 1);
    if (root.fd < 0) {
        if (root.error == EACCES || root.error == EPERM)
            return orvo::path_to_str(name + "/");  // the root line alone
        orvo::raise_os_error(root.error, root.path);
    }
    return orvo::path_to_str(work.run([&] { return project_tree(root.fd, root.real, root.path, name, hooks); }));
}

}  // namespace

std::optional<std::string> file_list_text(nb::handle self) {
    const ProjectRoot root = project_root_of(self);
    SourceReader reader(self, root);
    if (!reader.own())
        return std::nullopt;
    std::vector<ListedFile> files;
    list_files(self, root, reader, [&](const std::string &relative, bool supported) {
        ListedFile file;
        // A name that is not UTF-8 as the file list's str holds it.
        file.path = orvo::is_valid_utf8(relative) ? relative : orvo::to_utf8(orvo::path_to_str(relative));
        if (supported) {
            file.comments = reader.own_comments();
            file.definitions = reader.own_definitions();
        }
        files.push_back(std::move(file));
    });
    return format_file_list(files);
}

void register_project(QuorlinClass &cls) {
    register_root(cls);
    cls.def("__init__", &init, nb::sig("def __init__(self) -> None"),
            "Take the working directory as the project root, hold it open, load the matcher of its .gitignore "
            "and make a Nestrel for the comments.");
    register_gitignore(cls);
    cls.def("_extract_definitions_from_file", &definitions_of,
            nb::sig("def _extract_definitions_from_file(self, file_path: str | os.PathLike) -> list[str]"),
            "file_path"_a.none(),
            "The names a source file defines (classes, functions, ...), found by its suffix's patterns: at "
            "most 20, without repeats, in the order found; [] when the file cannot be read.")
        .def("_get_file_list", &get_file_list, nb::sig("def _get_file_list(self) -> list[dict]"),
             "Every file of the project that is not ignored, as {'path', 'comments', 'definitions'} (the last "
             "two for supported source files that have them), sorted by path.")
        .def("_generate_project_tree", &generate_project_tree, nb::sig("def _generate_project_tree(self) -> str"),
             "The drawing of the project's directory tree, directories first, ignored entries left out.");
}

}  // namespace quorlin
