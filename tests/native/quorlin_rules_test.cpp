// Prompt enhancement's rules in plain C++: which chosen path the scan takes
// in, and which proposed answer-file name is usable.
#include "check.hpp"

#include "quorlin/answer_file.hpp"
#include "quorlin/walk.hpp"

#include <set>
#include <string>
#include <vector>

namespace {

// Ignore rules that leave out the paths given, and note each path asked.
struct Leaving : quorlin::WalkHooks {
    explicit Leaving(std::set<std::string> out) : out(std::move(out)) {}
    bool ignored(std::string_view relative) override {
        asked.emplace_back(relative);
        return out.count(std::string(relative)) > 0;
    }
    std::set<std::string> out;
    std::vector<std::string> asked;
};

std::string chain(std::size_t directories) {
    std::string path;
    for (std::size_t k = 0; k < directories; ++k)
        path += "d/";
    return path + "f";
}

}  // namespace

TEST(a_path_is_taken_in_where_every_step_is_entered_and_the_file_kept) {
    Leaving rules({"secrets", ".env", "a/b"});
    CHECK(quorlin::takes_in("src/app.py", rules));
    CHECK((rules.asked == std::vector<std::string>{"src", "src/app.py"}));  // as the walk asks, step by step
    CHECK(!quorlin::takes_in(".env", rules));
    CHECK(!quorlin::takes_in("secrets/keys.py", rules));
    CHECK(!quorlin::takes_in("a/b/c", rules));
    CHECK(quorlin::takes_in("a/bc", rules) && quorlin::takes_in("x/secrets", rules));
    // The default names leave out directories only, and exactly.
    CHECK(!quorlin::takes_in(".git/config", rules) && !quorlin::takes_in("lib/env/x.py", rules));
    CHECK(quorlin::takes_in(".Git/config", rules) && quorlin::takes_in("envs/x.py", rules));
    CHECK(quorlin::takes_in("env", rules) && quorlin::takes_in("src/.git", rules));
    // No path the walk forms.
    for (const char *odd : {"", "/a", "a/", "a//b", "./a", "a/./b", "a/../b", "..", "."})
        CHECK(!quorlin::takes_in(odd, rules));
    // As deep as the walk goes and no deeper.
    CHECK(quorlin::takes_in(chain(2048), rules));
    CHECK(!quorlin::takes_in(chain(2049), rules));
}

TEST(a_proposed_name_is_usable_where_a_user_finds_it) {
    for (const char *good : {"notes.md", "my notes.md", "Notes.MD.md", "a-b.c.md", "名.md", "x\xc2\xa0y.md", "~.md"})
        CHECK(quorlin::is_usable_name(good));
    for (const char *bad : {"", ".md", ".bashrc.md", "-rf.md", "a`b`.md", "a\tb.md", "a\x1f.md", "a\x7f.md",
                            "a\xc2\x9f.md", "a\xc2\x80.md"})
        CHECK(!quorlin::is_usable_name(bad));
    CHECK(quorlin::is_usable_name(std::string(97, 'x') + ".md"));
    CHECK(!quorlin::is_usable_name(std::string(98, 'x') + ".md"));
    std::string wide;  // 100 characters of three bytes each
    for (int k = 0; k < 100; ++k)
        wide += "\xe5\x90\x8d";
    CHECK(quorlin::is_usable_name(wide) && !quorlin::is_usable_name(wide + "x"));
}
