// The definition patterns of each group of file suffixes (the language table
// gives each suffix its group), and the rule that makes a file's list of
// defined names from their finds.
#include "definitions.hpp"
#include "search.hpp"

#include <orvo/files.hpp>
#include <orvo/languages.hpp>
#include <orvo/text.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_set>

namespace quorlin {

namespace {

// Counts the enumerators before `none`; each of them has one row in `pattern_texts`, and `none`
// has no row.
constexpr std::size_t group_count = static_cast<std::size_t>(SuffixGroup::none);

// A row is picked by its group's enumerator value, so the rows keep the enumeration's order.
// Column 0 runs first and column 1 second. Pattern 1 of the script row is the one with two capture
// groups.
constexpr std::string_view pattern_texts[group_count][2] = {
    {R"re(^\s*class\s+(\w+))re", R"re(^\s*def\s+(\w+))re"},
    {R"re((?:class|interface)\s+(\w+))re",
     R"re((?:function\s+(\w+)|(?:const|let|var)\s+(\w+)\s*=\s*(?:async\s+)?(?:function|\([^)]*\)\s*=>)))re"},
    {R"re((?:class|interface|enum)\s+(\w+))re",
     R"re((?:public|private|protected|static|\s)+[\w<>\[\]]+\s+(\w+)\s*\([^)]*\)\s*\{)re"},
    {R"re((?:class|interface|struct|enum)\s+(\w+))re",
     R"re((?:public|private|protected|internal|static|\s)+[\w<>\[\]]+\s+(\w+)\s*\([^)]*\))re"},
    {R"re((?:class|interface|trait)\s+(\w+))re", R"re(function\s+(\w+)\s*\()re"},
    {R"re(type\s+(\w+)\s+(?:struct|interface))re", R"re(func\s+(?:\([^)]*\)\s+)?(\w+)\s*\()re"},
    {R"re((?:struct|trait|enum)\s+(\w+))re", R"re(fn\s+(\w+)\s*[<(])re"},
    {R"re((?:class|struct)\s+(\w+))re", R"re([\w:<>*&\s]+\s+(\w+)\s*\([^)]*\)\s*(?:\{|;))re"},
};

// Words that the c_family function pattern can capture from statements, e.g. "if" from `} else if
// (x) {` or "sizeof" from `return sizeof (x);`.
constexpr std::string_view c_keywords[] = {"if", "while", "for", "switch", "return", "sizeof", "typedef"};

// Maps a pattern to its flat slot, row times two plus column: group 3 with `which` 1 gives 7. A
// group at or past `none`, or a `which` other than 0 or 1, throws.
std::size_t index_of(SuffixGroup group, int which) {
    const auto g = static_cast<std::size_t>(group);
    if (g >= group_count || (which != 0 && which != 1))
        throw std::out_of_range("no such definition pattern");
    return g * 2 + static_cast<std::size_t>(which);
}

const Program &program(SuffixGroup group, int which) {
    // Compiled once per process, on first use; a function-local static's initialization is
    // thread-safe. Pushing row by row puts pattern (g, w) at index 2g + w, the order `index_of`
    // expects.
    static const std::vector<Program> programs = [] {
        std::vector<Program> all;
        for (const auto &pair : pattern_texts)
            for (std::string_view text : pair)
                all.push_back(compile_pattern(text));
        return all;
    }();
    return programs[index_of(group, which)];
}

// The lazy DFA of a pattern for `classes`, kept for later texts of this
// thread (a thread of its own each, so that no two threads grow one at once);
// its memory budget holds within every search.
LazyDfa &lazy_dfa(SuffixGroup group, int which, const CharClasses &classes) {
    // One slot per pattern and thread, so no other thread touches a DFA while it grows. A DFA
    // built for another `CharClasses` table is replaced rather than reused.
    thread_local std::array<std::unique_ptr<LazyDfa>, group_count * 2> dfas;
    std::unique_ptr<LazyDfa> &kept = dfas[index_of(group, which)];
    if (!kept || kept->classes_id() != classes.id())
        kept = std::make_unique<LazyDfa>(program(group, which), classes);
    return *kept;
}

std::string_view group_text(std::string_view text, const Slots &slots, std::size_t group) {
    // Slot pair 2k, 2k + 1 holds the start and end of capture group k; pair 0 is the whole match.
    const std::size_t start = slots[2 * group], end = slots[2 * group + 1];
    // A group that took no part in the match has `no_position` and gives an empty view.
    if (start == no_position || end == no_position)
        return {};
    return text.substr(start, end - start);
}

// Call `emit(find)` for every match, left to right, while it returns true;
// false when it stopped the run.
template <typename Emit>
bool for_each_find(SuffixGroup group, int which, std::string_view text, const CharClasses &classes, Emit &&emit) {
    return for_each_match(lazy_dfa(group, which, classes), text, classes, [&](const Slots &slots) {
        return emit(Find{group_text(text, slots, 1), group_text(text, slots, 2)});
    });
}

}  // namespace

std::optional<SuffixGroup> suffix_group(std::string_view suffix) {
    const orvo::SuffixEntry entry = orvo::find_suffix(orvo::lower_key(suffix));
    // A null `suffix` means the table knows no such suffix.
    if (!entry.suffix || entry.suffix->definitions == SuffixGroup::none)
        return std::nullopt;
    return entry.suffix->definitions;
}

std::string_view definition_pattern(SuffixGroup group, int which) {
    const std::size_t k = index_of(group, which);
    // Inverts `index_of` after it has checked the arguments: 7 gives row 3, column 1.
    return pattern_texts[k / 2][k % 2];
}

std::vector<Find> definition_finds(SuffixGroup group, int which, std::string_view text, const CharClasses &classes) {
    std::vector<Find> finds;
    for_each_find(group, which, text, classes, [&](const Find &find) {
        finds.push_back(find);
        return true;
    });
    return finds;
}

std::size_t definition_work(SuffixGroup group, int which, std::string_view text, const CharClasses &classes) {
    SearchStats stats;
    // Every match is accepted and thrown away; only the count in `stats` is kept.
    for_each_match(lazy_dfa(group, which, classes), text, classes, [](const Slots &) { return true; }, &stats);
    return stats.work;
}

std::vector<std::string> extract_definitions(SuffixGroup group, std::string_view text, const CharClasses &classes) {
    std::vector<std::string> names;
    std::unordered_set<std::string_view> seen;
    // Later finds cannot change the first `max_definitions` names, so the
    // search stops once they are known.
    auto keep = [&](std::string_view name) {
        // `seen` holds views into `text`, which outlives it. `names` holds copies, so the first
        // spelling of a name is kept and later repeats are dropped.
        if (!name.empty() && seen.insert(name).second)
            names.emplace_back(name);
        // At 20 names this returns false, which ends the current search.
        return names.size() < max_definitions;
    };
    try {
        // A false return here means the limit was reached during pattern 0, so pattern 1 never
        // runs.
        if (!for_each_find(group, 0, text, classes, [&](const Find &find) { return keep(find.first); }))
            return names;
        for_each_find(group, 1, text, classes, [&](const Find &find) {
            if (group == SuffixGroup::script)
                return keep(find.first.empty() ? find.second : find.first);
            if (group == SuffixGroup::c_family &&
                std::find(std::begin(c_keywords), std::end(c_keywords), find.first) != std::end(c_keywords))
                return true;
            return keep(find.first);
        });
    } catch (const std::bad_alloc &) {
        // Out of memory: the names found so far stand.
    }
    return names;
}

std::vector<std::string> definitions_of_file(const std::string &path, const CharClasses &classes) {
    // The suffix is checked first, so a file of no group is never read.
    if (!suffix_group(orvo::lower_suffix(path)))
        return {};
    try {
        std::string bytes;
        if (!orvo::read_regular_file(path, bytes))
            return {};
        return definitions_of_bytes(path, bytes, classes);
    } catch (const std::bad_alloc &) {
        return {};
    }
}

std::vector<std::string> definitions_of_bytes(std::string_view path, std::string_view bytes,
                                              const CharClasses &classes) {
    const std::optional<SuffixGroup> group = suffix_group(orvo::lower_suffix(path));
    if (!group)
        return {};
    try {
        std::string decoded, normalized;
        std::string_view text = bytes;
        // Invalid UTF-8 is replaced by a lossy decoding held in `decoded`, which lives as long as
        // the `text` view of it.
        if (!orvo::is_valid_utf8(text))
            text = decoded = orvo::decode_utf8_lossy(text);
        // Newlines are normalized only when a '\r' occurs, so text without one is used as it is,
        // with no copy.
        if (std::memchr(text.data(), '\r', text.size()))
            text = normalized = orvo::normalize_newlines(text);
        return extract_definitions(*group, text, classes);
    } catch (const std::bad_alloc &) {
        return {};
    }
}

}  // namespace quorlin
