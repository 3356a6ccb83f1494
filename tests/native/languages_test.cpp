// The language table that extraction, injection and the definition finder
// share: its rows must agree with each other, so that what injection writes
// is what extraction finds, and every suffix names one language.
#include "check.hpp"

#include "nestrel/engine.hpp"
#include "orvo/languages.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>

using namespace std::string_literals;

TEST(every_suffix_has_a_language_row_and_every_language_with_a_prefix_a_comment_syntax) {
    std::set<std::string> suffixes;
    std::set<unsigned> places;
    // entries counts every non-null suffix, while the set drops repeats, so the two only agree
    // when no suffix text appears twice.
    std::size_t entries = 0, with_patterns = 0;
    for (const orvo::LanguageRow &row : orvo::LANGUAGE_ROWS) {
        with_patterns += row.has_patterns();
        for (const orvo::Suffix &suffix : row.suffixes) {
            // A null text is skipped and counted nowhere.
            if (!suffix.text)
                continue;
            ++entries;
            suffixes.insert(suffix.text);
            places.insert(suffix.place);
            CHECK(std::string_view(suffix.text).starts_with('.'));
            // Stored suffixes are already in lower_key form; find_suffix does not lower its key,
            // as the last test shows with ".PY".
            CHECK_EQ(orvo::lower_key(suffix.text), std::string(suffix.text));
            // Every language with a suffix needs extraction patterns, with "r" the one exception
            // allowed.
            CHECK(nestrel::patterns_of(row.language) != nullptr || row.language == "r"s);
            const orvo::SuffixEntry found = orvo::find_suffix(suffix.text);
            // The lookup must return this very row and suffix entry, not merely one with equal
            // text.
            CHECK(found.row == &row && found.suffix == &suffix);
        }
    }
    // Each suffix once, each at a place of its own: the places count from 1.
    CHECK_EQ(suffixes.size(), 59u);
    CHECK_EQ(entries, suffixes.size());
    // Distinct places whose smallest is 1 and largest the count are exactly 1 to 59, one per
    // suffix.
    CHECK_EQ(places.size(), suffixes.size());
    CHECK(*places.begin() == 1 && *places.rbegin() == places.size());
    CHECK_EQ(orvo::LANGUAGE_ROWS.size(), 46u);
    CHECK_EQ(with_patterns, 45u);
    std::size_t prefixed = 0;
    for (const orvo::LanguageRow &row : orvo::LANGUAGE_ROWS) {
        // language_row finds each row by its own name, which fails if two rows share a language
        // name.
        CHECK(orvo::language_row(row.language) == &row);
        CHECK(orvo::line_prefix(row.language) == row.line_prefix);
        if (!row.line_prefix) {
            // A row with no line prefix has no comment syntax, so injection has nothing to write
            // with.
            CHECK(orvo::comment_syntax(row.language) == nullptr);
            continue;
        }
        ++prefixed;
        const orvo::CommentSyntax *syntax = orvo::comment_syntax(row.language);
        CHECK(syntax != nullptr);
        if (!syntax)
            continue;
        CHECK(syntax->language == std::string_view(row.language));
        // The prefix opens one of the language's comments, and a block
        // comment closes where one can open.
        const std::string_view prefix = row.line_prefix;
        // A null opener compares as "", which matches no non-empty prefix.
        CHECK(prefix == (syntax->line[0] ? syntax->line[0] : "") ||
              prefix == (syntax->line[1] ? syntax->line[1] : "") ||
              prefix == (syntax->block.open ? syntax->block.open : ""));
        // Open and close are both set or both null.
        CHECK_EQ(syntax->block.open == nullptr, syntax->block.close == nullptr);
    }
    // 37 of the 46 rows have a prefix.
    CHECK_EQ(prefixed, 37u);
}

TEST(a_comment_written_with_a_languages_prefix_is_one_that_extraction_finds) {
    for (const orvo::LanguageRow &row : orvo::LANGUAGE_ROWS) {
        const orvo::CommentSyntax *syntax = orvo::comment_syntax(row.language);
        if (!syntax)
            continue;
        const std::string prefix = orvo::line_prefix(syntax->language);
        const bool block = syntax->block.open && prefix == syntax->block.open;
        const std::string content = "x = 1 " + prefix + " note" + (block ? " "s + syntax->block.close : "") + "\n";
        nestrel::Comments comments;
        nestrel::extract(*nestrel::patterns_of(syntax->language), content, comments);
        CHECK_EQ(comments.items.size(), 1u);
        if (comments.items.size() == 1)
            CHECK_EQ(std::string(comments.text(comments.items[0])) + " in " + syntax->language,
                     "note in "s + syntax->language);
    }
}

TEST(a_grammar_is_loadable_where_it_can_be_trusted_and_a_rival_has_a_grammar) {
    auto check_grammar = [](const orvo::Grammar &grammar) {
        // A grammar that names a function must also name its module and query.
        if (grammar.function)
            CHECK(grammar.module && grammar.query);
    };
    for (const orvo::LanguageRow &row : orvo::LANGUAGE_ROWS) {
        check_grammar(row.grammar);
        // Only a language whose comments are written back is read.
        CHECK(row.line_prefix || !row.grammar.module);
        for (const orvo::Suffix &suffix : row.suffixes) {
            if (suffix.grammar)
                check_grammar(*suffix.grammar);
            if (suffix.rival) {
                const orvo::LanguageRow *rival = orvo::language_row(suffix.rival);
                // A rival names, by its language, another row whose grammar has a function.
                CHECK(rival && rival != &row && rival->grammar.function);
            }
        }
    }
}

TEST(the_definition_groups_are_those_of_the_suffixes_of_their_languages) {
    std::map<std::string, orvo::DefinitionGroup> groups;
    for (const orvo::LanguageRow &row : orvo::LANGUAGE_ROWS)
        for (const orvo::Suffix &suffix : row.suffixes)
            if (suffix.text && suffix.definitions != orvo::DefinitionGroup::none)
                groups[suffix.text] = suffix.definitions;
    using enum orvo::DefinitionGroup;
    // Only these 16 suffixes have a group other than none.
    const std::map<std::string, orvo::DefinitionGroup> expected{
        {".py", python},   {".js", script},    {".ts", script},  {".jsx", script},
        {".tsx", script},  {".java", java},    {".cs", csharp},  {".php", php},
        {".go", go},       {".rs", rust},      {".c", c_family}, {".cpp", c_family},
        {".cc", c_family}, {".cxx", c_family}, {".h", c_family}, {".hpp", c_family}};
    CHECK(groups == expected);  // ".rust" names rust files, but their definitions are not searched
}

TEST(a_suffix_is_lowered_as_python_lowers_a_key) {
    // The suffix of the path's last name is lowered: "src/Main.PY" gives ".py".
    CHECK_EQ(orvo::lower_suffix("src/Main.PY"), ".py"s);
    CHECK_EQ(orvo::lower_suffix("x.\xe2\x84\xaaotlin"), ".kotlin"s);  // the Kelvin sign
    CHECK_EQ(orvo::lower_suffix("x.\xc3\x89X"), ".\xc3\x89x"s);       // kept: no key holds it
    CHECK_EQ(orvo::lower_suffix("x.\xe2\x84"), ".\xe2\x84"s);         // a part of the sign is kept
    // A name starting with its only dot, a name ending in a dot, no dot at all, or a dot only in a
    // directory gives "".
    for (const char *none : {".py", "name.", "noext", "dir.py/", "a.b/c", ""})
        CHECK_EQ(orvo::lower_suffix(none), ""s);
    CHECK_EQ(orvo::lower_key(".Tar.GZ"), ".tar.gz"s);
    // find_suffix matches the key as given: ".PY" finds no row, nor does "".
    CHECK(orvo::find_suffix(".PY").row == nullptr && orvo::find_suffix("").row == nullptr);
}
