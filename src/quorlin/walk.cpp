// The scan of the project files and the drawing of the project tree.
#include "walk.hpp"

#include <orvo/files.hpp>
#include <orvo/text.hpp>
#include <orvo/walk.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlin {

namespace {

// The deepest level that a walk enters: as deep as a path of the system can
// name with one-letter names. The tree's text grows with the square of the
// depth, so a deeper directory (which no path could name) is left out of the
// scan and drawn without its entries.
constexpr std::size_t max_depth = 2048;

}  // namespace

namespace {

constexpr std::string_view default_ignores[] = {
    ".git", ".svn", ".hg", "node_modules", "__pycache__", ".pytest_cache", ".tox", ".venv", "venv", "env",
};

// The code points of a name's text, as Python's "surrogateescape" decoding
// makes them: each byte that is not part of a valid sequence stands for
// U+DC80 to U+DCFF.
std::u32string code_points_of(std::string_view name) {
    std::u32string points;
    points.reserve(name.size());
    for (std::size_t at = 0, bad = 0; at < name.size();) {
        if (orvo::valid_sequence_length(name, at, bad) == 0)
            points.push_back(0xDC00 + static_cast<unsigned char>(name[at++]));
        else
            points.push_back(orvo::next_code_point(name, at));
    }
    return points;
}

// Sort `items` by the key `order(item)` (a pair of a flag and a name),
// working out each name's code points once.
template <typename Item, typename Key>
void sort_by_text(std::vector<Item> &items, Key &&key) {
    std::vector<std::pair<std::pair<bool, std::u32string>, std::size_t>> keyed;
    keyed.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        auto [flag, name] = key(items[k]);
        keyed.emplace_back(std::make_pair(flag, code_points_of(name)), k);
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<Item> sorted;
    sorted.reserve(items.size());
    for (auto &pair : keyed)
        sorted.push_back(std::move(items[pair.second]));
    items = std::move(sorted);
}

}  // namespace

bool is_default_ignored(std::string_view name) {
    return std::find(std::begin(default_ignores), std::end(default_ignores), name) != std::end(default_ignores);
}

bool comes_before(std::string_view a, std::string_view b) { return code_points_of(a) < code_points_of(b); }

namespace {

// What the link `entry` of the directory open at `directory` leads to, looked
// at without being opened. 0, or the error of a lack of descriptors or memory
// that kept it from being looked at.
int look_through(int directory, const std::string &real_root, Entry &entry) {
    struct stat info;
    const orvo::Descriptor target(orvo::open_beneath(directory, entry.name, real_root, O_PATH));
    if (target) {
        if (::fstat(target.get(), &info) != 0)
            return 0;
    } else if (errno == EXDEV) {
        entry.beneath = false;
        if (::fstatat(directory, entry.name.c_str(), &info, 0) != 0)
            return 0;
    } else {
        entry.beneath = false;  // it leads nowhere that can be looked at
        return orvo::lacks_resources(errno) ? errno : 0;
    }
    entry.directory = S_ISDIR(info.st_mode);
    entry.regular = S_ISREG(info.st_mode);
    return 0;
}

}  // namespace

int list_entries(int directory, const std::string &real_root, std::vector<Entry> &out) {
    out.clear();
    std::vector<orvo::DirectoryEntry> listed;
    if (const int error = orvo::list_directory(directory, listed))
        return error;
    out.reserve(listed.size());
    for (orvo::DirectoryEntry &listed_entry : listed) {
        Entry entry;
        entry.name = std::move(listed_entry.name);
        switch (listed_entry.type) {
        case orvo::EntryType::directory:
            entry.directory = true;
            break;
        case orvo::EntryType::regular:
            entry.regular = true;
            break;
        case orvo::EntryType::link:
            entry.link = true;
            if (const int error = look_through(directory, real_root, entry)) {
                out.clear();
                return error;
            }
            break;
        case orvo::EntryType::other:
            break;
        }
        out.push_back(std::move(entry));
    }
    return 0;
}

// ------------------------------------------------------------------ the scan

namespace {

// `path` + "/" + `name`, or `name` alone for the empty path (the root's).
std::string path_of(std::string_view path, std::string_view name) {
    std::string joined;
    joined.reserve(path.size() + 1 + name.size());
    joined.append(path);
    if (!path.empty())
        joined.push_back('/');
    joined.append(name);
    return joined;
}

// The scan's two rules, by which `takes_in` answers too: a directory is
// entered where its name is not one of the default names and the ignore
// rules do not leave its path out; a file is kept where they do not leave its
// path out.
bool enters(std::string_view name, std::string_view relative, WalkHooks &hooks) {
    return !is_default_ignored(name) && !hooks.ignored(relative);
}

bool keeps(std::string_view relative, WalkHooks &hooks) { return !hooks.ignored(relative); }

// The scan as a visitor of the walk: every entry that is not a directory is
// a file; a directory that is no link is entered by the rules.
class FileScan : public orvo::TreeVisitor<Entry> {
public:
    FileScan(const std::string &real_root, WalkHooks &hooks) : real_root_(real_root), hooks_(hooks) {}

    int list(orvo::TreeWalk &walk, std::vector<Entry> &out) override {
        return list_entries(walk.directory(), real_root_, out);
    }

    orvo::Step visit(orvo::TreeWalk &walk, const Entry &entry) override {
        const std::string_view relative = walk.path();
        if (!entry.directory) {
            if (keeps(relative, hooks_))
                files.push_back(ProjectFile{std::string(relative), entry.regular && entry.beneath});
            return orvo::Step::pass;
        }
        return enters(entry.name, relative, hooks_) && !entry.link ? orvo::Step::enter : orvo::Step::pass;
    }

    bool checkpoint() override { return hooks_.checkpoint(); }

    std::vector<ProjectFile> files;

private:
    const std::string &real_root_;
    WalkHooks &hooks_;
};

}  // namespace

bool takes_in(std::string_view relative, WalkHooks &hooks) {
    std::string path;
    for (std::size_t at = 0, depth = 0;; ++depth) {
        const std::size_t slash = relative.find('/', at);
        const std::string_view name = relative.substr(at, slash == std::string_view::npos ? slash : slash - at);
        if (name.empty() || name == "." || name == "..")
            return false;  // no path the walk forms
        path = path_of(path, name);
        if (slash == std::string_view::npos)
            return keeps(path, hooks);
        if (depth == max_depth || !enters(name, path, hooks))
            return false;
        at = slash + 1;
    }
}

std::vector<ProjectFile> project_files(int root, const std::string &real_root, WalkHooks &hooks) {
    FileScan scan(real_root, hooks);
    orvo::TreeWalk walk(root, real_root, real_root, max_depth);
    orvo::left_out(walk.run(scan), real_root);  // a root that cannot be listed has no files
    sort_by_text(scan.files,
                 [](const ProjectFile &file) { return std::make_pair(false, std::string_view(file.path)); });
    return std::move(scan.files);
}

// ------------------------------------------------------------------ the tree

namespace {

constexpr std::string_view branch = "├── ", last_branch = "└── ", pipe = "│   ", blank = "    ";

// The drawing as a visitor of the walk, appending each entry's line to
// `lines`: a directory's entries sorted, those left out dropped; a directory
// entered (a link through it) where its entries may be drawn below its line.
class TreeDrawer : public orvo::TreeVisitor<Entry> {
public:
    TreeDrawer(const std::string &real_root, WalkHooks &hooks, std::string &lines)
        : real_root_(real_root), hooks_(hooks), lines_(lines) {}

    // A link to a directory drawn at its own place, and a directory drawn
    // already, have their line alone: no entries.
    int list(orvo::TreeWalk &walk, std::vector<Entry> &out) override {
        if ((linked_ && drawn_at_own_place(walk)) || !drawn_.emplace(walk.device(), walk.inode()).second)
            return 0;
        if (const int error = list_entries(walk.directory(), real_root_, out))
            return error;
        sort_by_text(out,
                     [](const Entry &entry) { return std::make_pair(!entry.directory, std::string_view(entry.name)); });
        std::erase_if(out, [&](const Entry &entry) {
            return is_default_ignored(entry.name) || hooks_.ignored(path_of(walk.path(), entry.name));
        });
        return 0;
    }

    // The entry's line; a directory outside the root has its line alone, one
    // that cannot be entered or listed is drawn empty.
    orvo::Step visit(orvo::TreeWalk &walk, const Entry &entry) override {
        const std::size_t depth = walk.depth();
        prefix_.resize(prefix_lengths_[depth]);
        lines_.push_back('\n');
        lines_.append(prefix_).append(walk.last() ? last_branch : branch).append(entry.name);
        if (!entry.directory)
            return orvo::Step::pass;
        lines_.push_back('/');
        if (entry.link && !entry.beneath)
            return orvo::Step::pass;
        // The prefix of the lines of its entries, where they are drawn.
        prefix_lengths_.resize(depth + 1);
        prefix_.append(walk.last() ? blank : pipe);
        prefix_lengths_.push_back(prefix_.size());
        linked_ = entry.link;
        return entry.link ? orvo::Step::enter_link : orvo::Step::enter;
    }

    bool checkpoint() override { return hooks_.checkpoint(); }

private:
    // Whether the directory the walk stands in is drawn at its own place:
    // every step of its real path below the root passes the default names and
    // the ignore rules. Where its real path cannot be told, it is taken to be.
    bool drawn_at_own_place(orvo::TreeWalk &walk) {
        const std::optional<std::string> real = orvo::real_path_of(walk.directory());
        if (!real || !orvo::lies_below(*real, real_root_))
            return true;  // unknown, or the root itself
        const std::string_view below = std::string_view(*real).substr(real_root_ == "/" ? 1 : real_root_.size() + 1);
        std::string steps;
        for (std::size_t at = 0; at <= below.size();) {
            std::size_t end = below.find('/', at);
            if (end == std::string_view::npos)
                end = below.size();
            const std::string_view name = below.substr(at, end - at);
            steps = path_of(steps, name);
            if (!enters(name, steps, hooks_))
                return false;
            at = end + 1;
        }
        return true;
    }

    const std::string &real_root_;
    WalkHooks &hooks_;
    std::string &lines_;
    std::string prefix_;                          // of the lines of the entries visited
    std::vector<std::size_t> prefix_lengths_{0};  // of each level's prefix, the root's first
    bool linked_ = false;                         // the directory entered last was entered through a link
    std::set<std::pair<dev_t, ino_t>> drawn_;     // the directories whose entries are drawn
};

}  // namespace

std::string project_tree(int root, const std::string &real_root, const std::string &root_path,
                         std::string_view root_name, WalkHooks &hooks) {
    std::string lines(root_name);
    lines.push_back('/');
    TreeDrawer drawer(real_root, hooks, lines);
    orvo::TreeWalk walk(root, real_root, real_root, max_depth);
    if (const int error = walk.run(drawer)) {
        if (error != EACCES && error != EPERM)
            throw orvo::OsError(error, root_path);
        // a denied permission: the root line alone
    }
    return lines;
}

}  // namespace quorlin
