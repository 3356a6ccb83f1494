// The core's walk of a directory tree by descriptors: a bounded number open
// however deep the tree, each directory opened again only where it is the
// one entered; the traversal that its visitors see.
#include "check.hpp"
#include "scratch.hpp"

#include "orvo/walk.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using orvo::DirectoryWalk;
using orvo::Step;
using orvo::TreeWalk;
using Through = DirectoryWalk::Through;

namespace {

// The name of the directory at `level` of a deep chain: long, so that the
// chain's path is longer than any path the system takes.
std::string level_name(std::size_t level) { return std::string(60, 'd') + std::to_string(level); }

// Whether the walk's current directory holds the entry `name`, and is the
// directory the walk says it entered.
bool stands_at(DirectoryWalk &walk, const std::string &name) {
    const int fd = walk.directory();
    struct stat info, inner;
    return fd >= 0 && ::fstat(fd, &info) == 0 && info.st_dev == walk.device() && info.st_ino == walk.inode() &&
           ::fstatat(fd, name.c_str(), &inner, AT_SYMLINK_NOFOLLOW) == 0;
}

struct Top {
    scratch::Directory dir;
    orvo::Descriptor fd{::open(dir.path().c_str(), O_PATH | O_DIRECTORY)};
    void mkdirs(const std::string &path) {
        std::string made;
        for (std::size_t at = 0; at != std::string::npos;) {
            const std::size_t slash = path.find('/', at);
            made = path.substr(0, slash);
            ::mkdir((dir / made).c_str(), 0700);
            at = slash == std::string::npos ? slash : slash + 1;
        }
    }
};

// Every descriptor the process may open taken while this lives, under a
// lower limit; all given back, and the limit put back, when it goes.
struct NoDescriptorsLeft {
    struct rlimit before {};
    std::vector<int> taken;
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &before);
        struct rlimit lower = before;
        lower.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &lower);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
    }
    ~NoDescriptorsLeft() {
        for (int fd : taken)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &before);
    }
};

}  // namespace

TEST(a_level_that_cannot_be_opened_for_lack_of_descriptors_is_not_lost) {
    Top top;
    top.mkdirs("a/b/c");
    DirectoryWalk walk(top.fd.get(), top.dir.path(), 1);
    for (const char *name : {"a", "b", "c"})
        CHECK_EQ(walk.enter(name), 0);
    {
        const NoDescriptorsLeft none;
        CHECK(!none.taken.empty());
        walk.leave();  // "b" is not opened through ".." of "c": it is left to be opened by its names
        errno = 0;
        CHECK_EQ(walk.directory(), -1);
        CHECK_EQ(errno, EMFILE);
        CHECK_EQ(walk.enter("c"), EMFILE);
        CHECK_EQ(walk.depth(), 2u);
    }
    CHECK(stands_at(walk, "c"));  // once descriptors are back
    CHECK_EQ(walk.enter("c"), 0);
    CHECK_EQ(walk.depth(), 3u);
}

TEST(a_deep_tree_is_walked_down_and_up_with_a_bounded_number_of_descriptors) {
    Top top;
    constexpr std::size_t depth = 120, kept = 4;  // about 7,500 bytes of path
    {
        // Each level holds the next, and a link to it.
        orvo::Descriptor at(::dup(top.fd.get()));
        for (std::size_t level = 1; level <= depth; ++level) {
            ::mkdirat(at.get(), level_name(level).c_str(), 0700);
            ::symlinkat(level_name(level).c_str(), at.get(), "next");
            at = orvo::Descriptor(::openat(at.get(), level_name(level).c_str(), O_PATH | O_DIRECTORY));
        }
    }
    // By name, a level left is opened again through ".." of the one below;
    // through links, by the names that lead to it from the nearest level open.
    for (Through through : {Through::name, Through::link}) {
        const std::size_t before = scratch::open_descriptors();
        DirectoryWalk walk(top.fd.get(), top.dir.path(), kept);
        std::size_t most = 0;
        for (std::size_t level = 1; level <= depth; ++level) {
            CHECK(stands_at(walk, level_name(level)));
            CHECK_EQ(walk.enter(through == Through::name ? level_name(level) : "next", through), 0);
            CHECK_EQ(walk.depth(), level);
            most = std::max(most, scratch::open_descriptors() - before);
        }
        for (std::size_t level = depth; level > 0; --level) {
            walk.leave();
            CHECK(stands_at(walk, level_name(level)));
            most = std::max(most, scratch::open_descriptors() - before);
        }
        CHECK_EQ(walk.depth(), 0u);
        CHECK(most <= kept);
        CHECK(most > 0);
    }
}

TEST(a_directory_moved_meanwhile_is_still_walked) {
    Top top;
    top.mkdirs("a/b/c/d");
    scratch::write(top.dir / "a/mark", "");
    DirectoryWalk walk(top.fd.get(), top.dir.path(), 1);
    for (const char *name : {"a", "b", "c"})
        CHECK_EQ(walk.enter(name), 0);
    CHECK_EQ(::rename((top.dir / "a/b").c_str(), (top.dir / "moved").c_str()), 0);
    walk.leave();
    CHECK(stands_at(walk, "c"));  // the moved directory, through ".."
    walk.leave();
    CHECK(stands_at(walk, "mark"));  // ".." now leads to the top: "a" is opened again by its name
    CHECK_EQ(walk.depth(), 1u);
}

TEST(a_directory_replaced_meanwhile_is_lost_with_the_levels_below_it) {
    Top top;
    top.mkdirs("a/b/c");
    ::symlink("b", (top.dir / "a/l").c_str());
    DirectoryWalk walk(top.fd.get(), top.dir.path(), 1);
    CHECK_EQ(walk.enter("a"), 0);
    CHECK_EQ(walk.enter("l", Through::link), 0);
    CHECK(stands_at(walk, "c"));
    walk.leave();  // entered through a link: "a" is not opened through ".."
    CHECK_EQ(::rename((top.dir / "a").c_str(), (top.dir / "old").c_str()), 0);
    top.mkdirs("a/b");
    errno = 0;
    CHECK_EQ(walk.directory(), -1);
    CHECK_EQ(errno, ESTALE);
    CHECK_EQ(walk.enter("b"), ESTALE);
    CHECK_EQ(walk.depth(), 1u);
    walk.leave();
    CHECK(stands_at(walk, "old"));
}

TEST(only_a_directory_is_entered_and_a_link_only_when_asked_and_below_the_top) {
    Top top;
    top.mkdirs("a/b");
    scratch::write(top.dir / "a/file", "");
    ::symlink("b", (top.dir / "a/to_b").c_str());
    ::symlink("../..", (top.dir / "a/out").c_str());
    ::symlink("..", (top.dir / "a/up").c_str());
    ::symlink(".", (top.dir / "self").c_str());
    DirectoryWalk walk(top.fd.get(), top.dir.path());
    CHECK_EQ(walk.enter("self", Through::link), EXDEV);  // the top is not below itself
    CHECK_EQ(walk.enter("a"), 0);
    const int by_name = walk.enter("to_b");
    CHECK(by_name == ELOOP || by_name == ENOTDIR);
    CHECK_EQ(walk.enter("file"), ENOTDIR);
    CHECK_EQ(walk.enter("missing"), ENOENT);
    CHECK_EQ(walk.enter("out", Through::link), EXDEV);
    CHECK_EQ(walk.enter("up", Through::link), EXDEV);
    CHECK_EQ(walk.depth(), 1u);
    CHECK(stands_at(walk, "file"));
    CHECK_EQ(walk.enter("to_b", Through::link), 0);
    CHECK_EQ(walk.depth(), 2u);
    walk.leave();
    walk.leave();
    walk.leave();  // at the top nothing happens
    CHECK_EQ(walk.depth(), 0u);
    CHECK(stands_at(walk, "a"));
}

// ------------------------------------------------------------ the traversal

namespace {

// A visitor that lists each directory sorted by name, enters every
// directory by its name, and notes what the walk shows it.
struct Recorder : orvo::TreeVisitor<orvo::DirectoryEntry> {
    std::vector<std::string> events;  // "list PATH" and "visit PATH", in order
    std::vector<std::size_t> positions;
    std::string lasts;  // "1" or "0" per visit
    // What to do with each entry, where not as by default.
    std::function<Step(TreeWalk &, const orvo::DirectoryEntry &)> decide;
    std::function<bool()> stop;
    std::string refused = "-";  // the path of a directory whose listing fails (EACCES)
    int list(TreeWalk &walk, std::vector<orvo::DirectoryEntry> &out) override {
        events.push_back("list " + std::string(walk.path()));
        if (walk.path() == refused)
            return EACCES;
        const int error = orvo::list_directory(walk.directory(), out);
        std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
        return error;
    }
    Step visit(TreeWalk &walk, const orvo::DirectoryEntry &entry) override {
        events.push_back("visit " + std::string(walk.path()));
        positions.push_back(walk.position());
        lasts += walk.last() ? '1' : '0';
        if (decide)
            return decide(walk, entry);
        return entry.type == orvo::EntryType::directory ? Step::enter : Step::pass;
    }
    bool checkpoint() override { return stop && stop(); }
};

using Events = std::vector<std::string>;

}  // namespace

TEST(a_traversal_is_pre_order_and_enters_what_its_visitor_enters) {
    Top top;
    top.mkdirs("a/b");
    top.mkdirs("c");
    top.mkdirs("skip/inside");
    for (const char *file : {"a/b/y", "a/x", "c/z", "f"})
        scratch::write(top.dir / file, "");
    Recorder recorder;
    recorder.decide = [](TreeWalk &, const orvo::DirectoryEntry &entry) {
        return entry.type != orvo::EntryType::directory || entry.name == "skip" ? Step::pass : Step::enter;
    };
    TreeWalk walk(top.fd.get(), top.dir.path(), "shown");
    CHECK_EQ(walk.run(recorder), 0);
    CHECK((recorder.events == Events{"list ", "visit a", "list a", "visit a/b", "list a/b", "visit a/b/y", "visit a/x",
                                     "visit c", "list c", "visit c/z", "visit f", "visit skip"}));
    CHECK_EQ(recorder.lasts, "00110101");
    CHECK((recorder.positions == std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    CHECK(!walk.stopped());
}

TEST(a_traversal_asks_its_checkpoint_before_every_256th_entry_and_stops_there) {
    Top top;
    for (int k = 0; k < 300; ++k)
        scratch::write(top.dir / ((k < 100 ? "d/f" : "f") + std::to_string(1000 + k)), "");
    // 201 entries at the top ("d" the first), 100 in "d": checkpoints before the 256th.
    for (const bool stop : {false, true}) {
        Recorder recorder;
        int calls = 0;
        recorder.stop = [&] { return ++calls, stop; };
        TreeWalk walk(top.fd.get(), top.dir.path(), ".");
        CHECK_EQ(walk.run(recorder), 0);
        CHECK_EQ(calls, 1);
        CHECK_EQ(walk.stopped(), stop);
        CHECK_EQ(recorder.positions.size(), stop ? 255u : 301u);
    }
}

TEST(a_traversal_enters_no_directory_deeper_than_its_limit) {
    Top top;
    top.mkdirs("d/d/d/d");
    Recorder recorder;
    TreeWalk walk(top.fd.get(), top.dir.path(), ".", 2);
    CHECK_EQ(walk.run(recorder), 0);
    CHECK((recorder.events == Events{"list ", "visit d", "list d", "visit d/d", "list d/d", "visit d/d/d"}));
}

TEST(what_cannot_be_entered_is_left_out_and_a_lack_of_descriptors_ends_the_walk_naming_it) {
    Top top;
    top.mkdirs("a/in");
    top.mkdirs("b/in");
    ::symlink("b", (top.dir / "link").c_str());
    ::symlink("..", (top.dir / "up").c_str());
    Recorder recorder;
    recorder.refused = "b/in";
    // "a" swapped for a link once listed; "link" followed below the top, "up"
    // not; "b/in" cannot be listed.
    recorder.decide = [&](TreeWalk &, const orvo::DirectoryEntry &entry) {
        if (entry.name == "a") {
            ::rename((top.dir / "a").c_str(), (top.dir / "moved").c_str());
            ::symlink("moved", (top.dir / "a").c_str());
        }
        if (entry.type == orvo::EntryType::link)
            return Step::enter_link;
        return entry.type == orvo::EntryType::directory ? Step::enter : Step::pass;
    };
    TreeWalk walk(top.fd.get(), top.dir.path(), "top");
    CHECK_EQ(walk.run(recorder), 0);
    CHECK((recorder.events == Events{"list ", "visit a", "visit b", "list b", "visit b/in", "list b/in", "visit link",
                                     "list link", "visit link/in", "list link/in", "visit up"}));
    // The top's listing error is the caller's; what is below it is named as shown.
    Recorder failing;
    failing.refused = "";
    CHECK_EQ(TreeWalk(top.fd.get(), top.dir.path(), "top").run(failing), EACCES);
    CHECK(failing.positions.empty());
    std::optional<NoDescriptorsLeft> none;
    Recorder starved;
    starved.decide = [&](TreeWalk &, const orvo::DirectoryEntry &entry) {
        if (entry.name == "in")
            none.emplace();
        return entry.type == orvo::EntryType::directory ? Step::enter : Step::pass;
    };
    int error = 0;
    std::string path;
    try {
        TreeWalk(top.fd.get(), top.dir.path(), "top").run(starved);
    } catch (const orvo::OsError &e) {
        error = e.error;
        path = e.path;
    }
    none.reset();
    CHECK_EQ(error, EMFILE);
    CHECK_EQ(path, "top/b/in");
    CHECK(orvo::left_out(ENOENT, "x") && !orvo::left_out(0, "x"));
    CHECK_THROWS(orvo::OsError, orvo::left_out(ENOMEM, "x"));
}

TEST(a_traversal_deeper_than_paths_go_holds_few_descriptors_under_a_low_limit) {
    Top top;
    constexpr std::size_t depth = 2100;
    {
        orvo::Descriptor at(::dup(top.fd.get()));
        for (std::size_t level = 1; level <= depth; ++level) {
            ::mkdirat(at.get(), "dd", 0700);
            ::close(::openat(at.get(), "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            at = orvo::Descriptor(::openat(at.get(), "dd", O_PATH | O_DIRECTORY));
        }
    }
    struct rlimit before {};
    ::getrlimit(RLIMIT_NOFILE, &before);
    struct rlimit lower = before;
    lower.rlim_cur = std::min<rlim_t>(before.rlim_cur, scratch::open_descriptors() + 24);
    ::setrlimit(RLIMIT_NOFILE, &lower);
    Recorder recorder;
    std::size_t files = 0;
    recorder.decide = [&](TreeWalk &walk, const orvo::DirectoryEntry &entry) {
        files += entry.name == "file" && walk.path().size() == walk.depth() * 3 + 4;
        return entry.type == orvo::EntryType::directory ? Step::enter : Step::pass;
    };
    int result = -1;
    try {
        result = TreeWalk(top.fd.get(), top.dir.path(), top.dir.path()).run(recorder);
    } catch (const orvo::OsError &) {
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
    CHECK_EQ(result, 0);
    CHECK_EQ(files, depth);
    CHECK_EQ(recorder.positions.size(), 2 * depth);
}
