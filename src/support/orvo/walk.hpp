// The one walk of a directory tree by descriptors, in plain C++ (POSIX):
// however deep the tree, the walk holds a bounded number of descriptors open
// and recurses on no stack. `TreeWalk` is the traversal that its users visit;
// `DirectoryWalk` is the cursor it stands on.
//
// A `DirectoryWalk` stands in one directory at a time: the top, which the
// caller holds open, or one entered below it, level by level, by its name in
// the directory above (never following a link there), or through a link to a
// directory that lies below the top. Only the levels nearest the current one
// keep their descriptors; one that was closed on the way down is opened again
// when the walk needs it: through ".." of the level below it where that level
// was entered by name, else by the names that led to it from the nearest
// level still open. A directory opened again is used only when it is the same
// one (device and inode) that was entered. Where it is not, it is lost, and
// so is every level below it that was reached through it: it has no
// descriptor any more, and its caller leaves what it has not yet examined
// there out, as an entry that cannot be examined. A directory that was moved
// elsewhere meanwhile is still the one entered, and the walk goes on in it.
// A level that cannot be opened for lack of descriptors or memory
// (`lacks_resources`) is not lost, and not to be left out: its caller ends
// the walk with that error.
#pragma once

#include "files.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace orvo {

class DirectoryWalk {
public:
    // How a subdirectory is entered.
    enum class Through {
        name,  // the entry itself; a symbolic link there is refused (ELOOP or ENOTDIR)
        link,  // the entry, a link followed, to a directory strictly below the top (`open_beneath`)
    };

    // The descriptors a walk keeps open besides the top, unless told otherwise.
    static constexpr std::size_t default_open = 16;

    // Start at the directory open at `top` (any descriptor of it, O_PATH
    // included; the caller keeps it open while the walk lasts), whose real path
    // is `real_top`. At most `max_open` levels below the top (at least one)
    // keep their descriptors open at a time.
    DirectoryWalk(int top, std::string real_top, std::size_t max_open = default_open);
    DirectoryWalk(const DirectoryWalk &) = delete;
    DirectoryWalk &operator=(const DirectoryWalk &) = delete;

    // The level of the current directory: 0 at the top.
    std::size_t depth() const { return levels_.size() - 1; }
    // The device and inode of the current directory, as it was entered.
    dev_t device() const { return levels_.back().device; }
    ino_t inode() const { return levels_.back().inode; }

    // The descriptor of the current directory (to list it, or to open its
    // entries), opened again where it was closed; valid until the walk next
    // moves. -1, with `errno` ESTALE, when the directory is lost, or with the
    // error of opening it again for lack of descriptors or memory (EMFILE,
    // ENFILE, ENOMEM), which loses nothing.
    int directory();

    // Enter the subdirectory `name` of the current directory. Returns 0, or
    // the error number of the failure (the walk then stays where it was):
    // that of opening it (ENOTDIR for what is not a directory, ELOOP or
    // ENOTDIR for a link entered by name, EXDEV for a link that leads
    // elsewhere than below the top, EMFILE, ENFILE or ENOMEM for lack of
    // descriptors or memory), or ESTALE where the current directory is lost.
    int enter(const std::string &name, Through through = Through::name);

    // Go back to the directory above; at the top, nothing happens.
    void leave();

private:
    struct Level {
        std::string name;  // in the directory above
        Through through = Through::name;
        dev_t device = 0;
        ino_t inode = 0;
        Descriptor fd;  // closed where the level is too far above the current one
        bool lost = false;
    };

    // The descriptor of the level at `index` (the top's for 0); -1 where it is closed.
    int descriptor_of(std::size_t index) const;
    // Open the subdirectory `name` of the directory open at `parent` as `through` says.
    int open_level(int parent, const std::string &name, Through through) const;
    // Open `level` in the directory open at `parent` as it was entered, and
    // check that it is the directory entered; -1 with `errno` set otherwise.
    int reopen(int parent, const Level &level) const;
    int top_;
    std::string real_top_;
    std::size_t max_open_;
    std::vector<Level> levels_;  // the top first, the current directory last
};

// Whether a walk leaves out what failed with `error` (0: nothing failed): it
// does for every error but a lack of descriptors or memory (`lacks_resources`),
// which is no fact about the file and ends the walk with `OsError` naming
// `path`.
bool left_out(int error, const std::string &path);

// What a visitor does with an entry of a directory.
enum class Step {
    pass,        // nothing more: a file, or a directory not entered
    enter,       // enter the directory by its name (a link there is not followed)
    enter_link,  // follow the link to a directory strictly below the top
};

class TreeWalk;

// What a `TreeWalk` asks of its user, for entries of type `Entry` (which has
// a `std::string name`): the one place where a walk lists, decides and stops.
template <typename Entry>
class TreeVisitor {
public:
    virtual ~TreeVisitor() = default;
    // The entries of the directory the walk stands in (`walk.directory()`,
    // open; `walk.path()` its path), put in the empty `out` in the order they
    // are to be visited. Returns 0, or the error number of listing it.
    virtual int list(TreeWalk &walk, std::vector<Entry> &out) = 0;
    // What to do with `entry` of the directory the walk stands in
    // (`walk.path()` being the entry's path): a file's work is done here, or
    // handed on by its place (see `TreeWalk`).
    virtual Step visit(TreeWalk &walk, const Entry &entry) = 0;
    // Called before every `TreeWalk::checkpoint_every`-th entry is visited:
    // true stops the walk there.
    virtual bool checkpoint() { return false; }
};

// A pre-order traversal of the tree below a top directory held open, with
// one `DirectoryWalk`: the visitor lists the top, then each entry of a
// directory is visited in the order listed, and a directory that the
// visitor enters is listed and walked whole before the next entry. At most
// `DirectoryWalk::default_open` levels below the top keep their descriptors,
// and no directory more than `max_depth` levels below the top is entered.
//
// Failures below the top: a directory that cannot be entered or listed is
// left out with what it holds (a link where it was entered by name, a
// directory swapped for another or lost on the way, no permission), unless
// descriptors or memory ran short (`left_out`): then the walk ends with
// `OsError` naming it. The top's listing error is for the caller.
//
// A file's place, for work handed to another thread: during its visit,
// `path()` names it below the top, by which it can be opened later beneath
// the top (`open_beneath`, `read_regular_file_beneath`) while the walk goes
// on, where that path is one the system takes; `position()` is its place in
// walk order, by which results coming back are put in order. The
// descriptor of `directory()` is valid only until the walk next moves.
class TreeWalk {
public:
    // Entries visited between two checkpoints.
    static constexpr std::size_t checkpoint_every = 256;

    // Walk below the directory open at `top` (the caller keeps it open), whose
    // real path is `real_top`; errors name paths as `shown_top` joined with
    // the path below it ("." standing for nothing).
    TreeWalk(int top, std::string real_top, std::string shown_top, std::size_t max_depth = SIZE_MAX);

    // Walk the tree once with `visitor`. Returns 0, or the error number of
    // listing the top (nothing is visited then). `OsError` where descriptors
    // or memory ran short below the top.
    template <typename Entry>
    int run(TreeVisitor<Entry> &visitor);

    // Whether a checkpoint stopped the walk.
    bool stopped() const { return stopped_; }

    // For the visitor, during its calls. The path below the top of the entry
    // visited, or of the directory listed: names joined by "/", "" for the top.
    std::string_view path() const { return path_; }
    // That path as errors name it (`shown_top` joined with it).
    std::string shown_path() const;
    // The level of the directory the walk stands in: 0 at the top.
    std::size_t depth() const { return cursor_.depth(); }
    // Its descriptor, as `DirectoryWalk::directory` gives it (-1 with `errno`
    // set where it is lost or cannot be opened again now).
    int directory() { return cursor_.directory(); }
    // Its device and inode, as it was entered.
    dev_t device() const { return cursor_.device(); }
    ino_t inode() const { return cursor_.inode(); }
    // Whether the entry visited is the last one its directory listed.
    bool last() const { return last_; }
    // The number of entries visited before this one.
    std::size_t position() const { return visited_ - 1; }
    // `left_out(error, shown_path())`, the path made only for an error.
    bool left_out(int error) const;

private:
    // Before `name` is visited: its path, and whether it is the `last`.
    void step_to(const std::string &name, bool last);
    // Enter the directory `name` visited, as `step` says. False where it is
    // too deep or left out.
    bool descend(const std::string &name, Step step);
    // Back to the directory above.
    void ascend();

    DirectoryWalk cursor_;
    std::string shown_top_;
    std::size_t max_depth_;
    std::string path_;
    std::vector<std::size_t> lengths_{0};  // of each level's path, the top's first
    std::size_t visited_ = 0;
    bool last_ = false;
    bool stopped_ = false;
};

template <typename Entry>
int TreeWalk::run(TreeVisitor<Entry> &visitor) {
    // The entries of each level and the next one to visit, by depth. A
    // level's list is emptied when the walk leaves it, and its room (unless
    // large) used again for the next directory at that depth.
    struct Level {
        std::vector<Entry> entries;
        std::size_t next = 0;
        void leave() {
            entries.clear();
            if (entries.capacity() > 1024)
                entries = std::vector<Entry>();
        }
    };
    std::vector<Level> levels(1);
    if (const int error = visitor.list(*this, levels[0].entries))
        return error;
    for (;;) {
        Level &level = levels[depth()];
        if (level.next == level.entries.size()) {
            if (depth() == 0)
                return 0;
            level.leave();
            ascend();
            continue;
        }
        const Entry &entry = level.entries[level.next++];
        if (visited_++ % checkpoint_every == checkpoint_every - 1 && visitor.checkpoint()) {
            stopped_ = true;
            return 0;
        }
        step_to(entry.name, level.next == level.entries.size());
        const Step step = visitor.visit(*this, entry);
        if (step == Step::pass || !descend(entry.name, step))
            continue;
        if (depth() == levels.size())
            levels.emplace_back();  // `level` and `entry` are not used after this
        Level &inner = levels[depth()];
        inner.next = 0;
        if (left_out(directory() < 0 ? errno : visitor.list(*this, inner.entries))) {
            inner.leave();
            ascend();
        }
    }
}

}  // namespace orvo
