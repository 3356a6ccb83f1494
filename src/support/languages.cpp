/*
 * Holds one compile-time table of the languages the program knows, and the lookups over it. Each
 * row gives a language name, its file suffixes (each with a number, a definition group and, for
 * some, a grammar of its own), regex patterns whose first group captures comment text, the prefix
 * for writing a line comment, a structured comment syntax with hazard flags, and a parser grammar.
 * `named` copies each row's name into its syntax while the table is built, and `LANGUAGE_ROWS`
 * exposes the table as a span. Rows are reached by language name through a linear scan, or by
 * suffix through a hash map built on first use. `lower_suffix` turns a path into a key of the form
 * the table's suffixes take.
 */
#include "orvo/languages.hpp"

#include <array>
#include <unordered_map>

namespace orvo {

namespace {

#include "grammar_queries.inc"

// Each line pattern captures everything after its marker in group 1, so "x = 1  // note" yields "
// note". The `x(` delimiter lets a pattern hold `)"`, as Python's `"""(.*?)"""` row does, without
// ending the raw string.
constexpr const char *LINE_SLASHES = R"x(//(.*))x";
constexpr const char *LINE_HASH = R"x(#(.*))x";
constexpr const char *LINE_DASHES = R"x(--(.*))x";
constexpr const char *LINE_PERCENT = R"x(%(.*))x";
constexpr const char *LINE_SEMICOLON = R"x(;(.*))x";
constexpr const char *BLOCK_C = R"x(/\*(.*?)\*/)x";
constexpr const char *BLOCK_MARKUP = R"x(<!--(.*?)-->)x";
// The brace is escaped so the regex reads it as a literal and not as the start of a repetition
// count.
constexpr const char *BLOCK_BRACE_DASH = R"x(\{-(.*?)-\})x";
// Parentheses and stars are both escaped here, since either would otherwise be regex syntax; OCaml
// uses this as its only pattern, and F# uses it as its block pattern.
constexpr const char *BLOCK_PAREN_STAR = R"x(\(\*(.*?)\*\))x";

// The opener and closer are plain text, not regexes. The third field is all that separates this
// from SLASH_STAR_NESTED: php, csharp, java, javascript, typescript, c, cpp, go and prolog use
// this one.
constexpr BlockSyntax SLASH_STAR{"/*", "*/", false};
// Used by rust, swift, kotlin, sql, dart, scala, odin and vlang.
constexpr BlockSyntax SLASH_STAR_NESTED{"/*", "*/", true};
constexpr BlockSyntax BRACE_DASH{"{-", "-}", true};
constexpr BlockSyntax PAREN_STAR{"(*", "*)", true};
constexpr BlockSyntax HASH_BAR{"#|", "|#", true};
// Two hazard flags ORed together, shared by haskell, elm, purescript, idris and agda so that their
// rows stay identical.
constexpr unsigned DASHES = DASH_OPERATORS | BRACE_PRAGMAS;

// The grammars that read the files of one suffix rather than those of the
// whole language.
constexpr Grammar TS{"tree_sitter_typescript", "language_typescript", false, TYPESCRIPT_QUERY};
// Same library and entry point as TS, with JSX_QUERY as an additional query for .tsx files.
constexpr Grammar TSX{"tree_sitter_typescript", "language_tsx", false, TYPESCRIPT_QUERY, JSX_QUERY};
// Unlike the shell row's grammar, this one sets the third field to true, while reading with the
// same bash library and query.
constexpr Grammar ZSH{"tree_sitter_bash", "language", true, SHELL_QUERY};
constexpr Grammar FISH{"tree_sitter_bash", nullptr, false, nullptr, nullptr};  // bash's grammar misreads fish

// Short aliases that keep the rows below within one or two lines each.
constexpr DefinitionGroup SCRIPT = DefinitionGroup::script;
constexpr DefinitionGroup C_FAMILY = DefinitionGroup::c_family;
constexpr DefinitionGroup NONE = DefinitionGroup::none;

// The comment patterns of the languages of C's comments, of Haskell's and of
// those with line comments alone.
#define C_COMMENTS .single = {LINE_SLASHES}, .multi = {BLOCK_C}
// Used by haskell, elm, purescript, idris and agda. Because the macros expand to designated
// initializers, which C++ requires in declaration order, each use sits after `.suffixes` and
// before `.line_prefix`.
#define DASH_BRACE_COMMENTS .single = {LINE_DASHES}, .multi = {BLOCK_BRACE_DASH}
// Sets only `.single` and leaves `.multi` empty. OCaml passes its block pattern here, so its one
// pattern is matched as a single-line form.
#define LINE_COMMENTS(pattern) .single = {pattern}

// Each row's comment syntax names its language.
template <std::size_t N>
constexpr std::array<LanguageRow, N> named(std::array<LanguageRow, N> rows) {
    // The array is taken by value, edited through references and returned. Because the function is
    // constexpr and initializes a constexpr ROWS, this runs at compile time, so each row's name is
    // written once and appears in its syntax too.
    for (LanguageRow &row : rows)
        row.syntax.language = row.language;
    return rows;
}

// clang-format off
constexpr auto ROWS = named(std::to_array<LanguageRow>({
    {.language = "python", .suffixes = {{".py", 1, DefinitionGroup::python}},
     .single = {LINE_HASH}, .single_is_text = true, .multi = {R"x("""(.*?)""")x", R"x('''(.*?)''')x"},
     .line_prefix = "#", .syntax = {.line = {"#"}},
     .grammar = {"tree_sitter_python", "language", false, PYTHON_QUERY}},
    {.language = "php", .suffixes = {{".php", 2, DefinitionGroup::php}},
     .single = {LINE_SLASHES, LINE_HASH}, .multi = {BLOCK_C},
     .line_prefix = "//", .syntax = {.line = {"//", "#"}, .block = SLASH_STAR, .hazards = CLOSE_TAG | HASH_ATTRIBUTES},
     .grammar = {"tree_sitter_php", "language_php", false, PHP_QUERY}},
    {.language = "csharp", .suffixes = {{".cs", 3, DefinitionGroup::csharp}}, C_COMMENTS,
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = SLASH_STAR},
     .grammar = {"tree_sitter_c_sharp", "language", false, CSHARP_QUERY}},
    {.language = "java", .suffixes = {{".java", 4, DefinitionGroup::java}}, C_COMMENTS,
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = SLASH_STAR, .hazards = UNICODE_ESCAPES},
     .grammar = {"tree_sitter_java", "language", false, JAVA_QUERY}},
    {.language = "javascript", .suffixes = {{".js", 5, SCRIPT}, {".jsx", 7, SCRIPT}}, C_COMMENTS,
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = SLASH_STAR},
     .grammar = {"tree_sitter_javascript", "language", false, JAVASCRIPT_QUERY, JSX_QUERY}},
    {.language = "typescript", .suffixes = {{".ts", 6, SCRIPT, &TS}, {".tsx", 8, SCRIPT, &TSX}}, C_COMMENTS,
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = SLASH_STAR}},  // read by its suffixes' grammars
    {.language = "c", .suffixes = {{".c", 9, C_FAMILY}, {".h", 13, C_FAMILY, nullptr, "cpp"}}, C_COMMENTS,
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = SLASH_STAR, .hazards = SPLICED_LINES},
     .grammar = {"tree_sitter_c", "language", false, C_QUERY}},
    {.language = "cpp",
     .suffixes = {{".cpp", 10, C_FAMILY}, {".cc", 11, C_FAMILY}, {".cxx", 12, C_FAMILY}, {".hpp", 14, C_FAMILY}},
     C_COMMENTS,
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = SLASH_STAR, .hazards = SPLICED_LINES},
     .grammar = {"tree_sitter_cpp", "language", false, CPP_QUERY}},
    {.language = "go", .suffixes = {{".go", 15, DefinitionGroup::go}}, C_COMMENTS,
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = SLASH_STAR, .hazards = GO_DIRECTIVES},
     .grammar = {"tree_sitter_go", "language", false, GO_QUERY}},
    {.language = "rust", .suffixes = {{".rust", 16}, {".rs", 17, DefinitionGroup::rust}}, C_COMMENTS,
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = SLASH_STAR_NESTED, .hazards = DOC_MARKERS},
     .grammar = {"tree_sitter_rust", "language", false, RUST_QUERY}},
    {.language = "swift", .suffixes = {{".swift", 18}}, C_COMMENTS,
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = SLASH_STAR_NESTED},
     .grammar = {"tree_sitter_swift", "language", false, SWIFT_QUERY}},
    {.language = "kotlin", .suffixes = {{".kotlin", 19}}, C_COMMENTS,
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = SLASH_STAR_NESTED},
     .grammar = {"tree_sitter_kotlin", "language", false, KOTLIN_QUERY}},
    {.language = "ruby", .suffixes = {{".rb", 21}},
     .single = {LINE_HASH}, .multi = {R"x(=begin(.*?)=end)x"},
     .line_prefix = "#", .syntax = {.line = {"#"}},
     .grammar = {"tree_sitter_ruby", "language", false, RUBY_QUERY}},
    {.language = "shell",
     .suffixes = {{".sh", 23}, {".bash", 24}, {".zsh", 25, NONE, &ZSH}, {".fish", 26, NONE, &FISH}},
     LINE_COMMENTS(LINE_HASH), .line_prefix = "#", .syntax = {.line = {"#"}},
     .grammar = {"tree_sitter_bash", "language", false, SHELL_QUERY}},
    {.language = "sql", .suffixes = {{".sql", 27}},
     .single = {LINE_DASHES}, .multi = {BLOCK_C},
     .line_prefix = "--", .syntax = {.line = {"--"}, .block = SLASH_STAR_NESTED, .hazards = BLOCK_HINTS},
     .grammar = {"tree_sitter_sql", "language", false, SQL_QUERY}},
    {.language = "html", .suffixes = {{".html", 28}, {".htm", 29}}, .multi = {BLOCK_MARKUP}},
    {.language = "xml", .suffixes = {{".xml", 30}}, .multi = {BLOCK_MARKUP}},
    {.language = "css", .suffixes = {{".css", 31}}, .multi = {BLOCK_C}},
    {.language = "scss", .suffixes = {{".scss", 32}}, C_COMMENTS},
    {.language = "dart", .suffixes = {{".dart", 36}}, C_COMMENTS,
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = SLASH_STAR_NESTED},
     .grammar = {"tree_sitter_dart", "language", false, DART_QUERY}},
    {.language = "lua", .suffixes = {{".lua", 37}},
     .single = {LINE_DASHES}, .multi = {R"x(--\[\[(.*?)\]\])x"},
     .line_prefix = "--", .syntax = {.line = {"--"}, .hazards = LONG_BRACKETS},
     .grammar = {"tree_sitter_lua", "language", false, LUA_QUERY}},
    {.language = "r", .suffixes = {{".r", 38}}},
    {.language = "scala", .suffixes = {{".scala", 20}}, C_COMMENTS,
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = SLASH_STAR_NESTED},
     .grammar = {"tree_sitter_scala", "language", false, SCALA_QUERY}},
    {.language = "haskell", .suffixes = {{".hs", 45}}, DASH_BRACE_COMMENTS,
     .line_prefix = "--", .syntax = {.line = {"--"}, .block = BRACE_DASH, .hazards = DASHES},
     .grammar = {"tree_sitter_haskell", "language", false, HASKELL_QUERY}},
    {.language = "elixir", .suffixes = {{".ex", 48}, {".exs", 49}}, LINE_COMMENTS(LINE_HASH),
     .line_prefix = "#", .syntax = {.line = {"#"}},
     .grammar = {"tree_sitter_elixir", "language", false, ELIXIR_QUERY}},
    {.language = "erlang", .suffixes = {{".erl", 50}}, LINE_COMMENTS(LINE_PERCENT),
     .line_prefix = "%", .syntax = {.line = {"%"}}},
    {.language = "lisp", .suffixes = {{".lsp", 56}, {".cl", 57}}, LINE_COMMENTS(LINE_SEMICOLON),
     .line_prefix = ";", .syntax = {.line = {";"}, .block = HASH_BAR},
     .grammar = {"tree_sitter_commonlisp", "language", false, LISP_QUERY}},
    {.language = "scheme", .suffixes = {{".scm", 58}}, LINE_COMMENTS(LINE_SEMICOLON),
     .line_prefix = ";", .syntax = {.line = {";"}, .block = HASH_BAR}},
    {.language = "racket", .suffixes = {{".rkt", 59}}, LINE_COMMENTS(LINE_SEMICOLON),
     .line_prefix = ";", .syntax = {.line = {";"}, .block = HASH_BAR}},
    {.language = "julia", .suffixes = {{".jl", 44}},
     .single = {LINE_HASH}, .multi = {R"x(#=(.*?)=#)x"},
     .line_prefix = "#", .syntax = {.line = {"#"}, .block = {"#=", "=#", true}},
     .grammar = {"tree_sitter_julia", "language", false, JULIA_QUERY}},
    {.language = "matlab", .suffixes = {{".m", 39}},
     .single = {LINE_PERCENT}, .multi = {R"x(%\{(.*?)\}%)x"},
     .line_prefix = "%", .syntax = {.line = {"%"}, .hazards = CONTINUATION_DOTS | BLOCK_MARKS},
     .grammar = {"tree_sitter_matlab", "language", true, MATLAB_QUERY}},
    {.language = "nim", .suffixes = {{".nim", 40}},
     .single = {LINE_HASH}, .multi = {R"x(#\[(.*?)\]#)x"},
     .line_prefix = "#", .syntax = {.line = {"#"}, .block = {"#[", "]#", true}}},
    {.language = "zig", .suffixes = {{".zig", 41}}, LINE_COMMENTS(LINE_SLASHES),
     .line_prefix = "//", .syntax = {.line = {"//"}, .hazards = DOC_MARKERS},
     .grammar = {"tree_sitter_zig", "language", false, ZIG_QUERY}},
    {.language = "odin", .suffixes = {{".odin", 42}}, C_COMMENTS,
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = SLASH_STAR_NESTED},
     .grammar = {"tree_sitter_odin", "language", false, ODIN_QUERY}},
    {.language = "vlang", .suffixes = {{".v", 43}}, C_COMMENTS,
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = SLASH_STAR_NESTED}},
    {.language = "ocaml", .suffixes = {{".ml", 46}}, LINE_COMMENTS(BLOCK_PAREN_STAR),
     .line_prefix = "(*", .syntax = {.line = {}, .block = PAREN_STAR, .hazards = QUOTES_IN_BLOCKS},
     .grammar = {"tree_sitter_ocaml", "language_ocaml", false, OCAML_QUERY}},
    {.language = "fsharp", .suffixes = {{".fs", 47}},
     .single = {LINE_SLASHES}, .multi = {BLOCK_PAREN_STAR},
     .line_prefix = "//", .syntax = {.line = {"//"}, .block = PAREN_STAR, .hazards = QUOTES_IN_BLOCKS},
     .grammar = {"tree_sitter_fsharp", "language", false, FSHARP_QUERY}},
    {.language = "elm", .suffixes = {{".elm", 51}}, DASH_BRACE_COMMENTS,
     .line_prefix = "--", .syntax = {.line = {"--"}, .block = BRACE_DASH, .hazards = DASHES}},
    {.language = "purescript", .suffixes = {{".purs", 52}}, DASH_BRACE_COMMENTS,
     .line_prefix = "--", .syntax = {.line = {"--"}, .block = BRACE_DASH, .hazards = DASHES}},
    {.language = "idris", .suffixes = {{".idr", 53}}, DASH_BRACE_COMMENTS,
     .line_prefix = "--", .syntax = {.line = {"--"}, .block = BRACE_DASH, .hazards = DASHES}},
    {.language = "agda", .suffixes = {{".agda", 54}}, DASH_BRACE_COMMENTS,
     .line_prefix = "--", .syntax = {.line = {"--"}, .block = BRACE_DASH, .hazards = DASHES},
     .grammar = {"tree_sitter_agda", "language", false, AGDA_QUERY}},
    {.language = "prolog", .suffixes = {{".pt", 55}},
     .single = {LINE_PERCENT}, .multi = {BLOCK_C},
     .line_prefix = "%", .syntax = {.line = {"%"}, .block = SLASH_STAR}},
    {.language = "vue", .suffixes = {{".vue", 35}},
     .single = {LINE_SLASHES}, .multi = {BLOCK_C, BLOCK_MARKUP}},
    {.language = "less", .suffixes = {{".less", 34}}, .multi = {BLOCK_C}},
    {.language = "sass", .suffixes = {{".sass", 33}}, C_COMMENTS},
    {.language = "perl", .suffixes = {{".pl", 22}},
     .single = {LINE_HASH}, .multi = {R"x(=(.*?)=cut)x"}},
}));
// clang-format on

#undef C_COMMENTS
#undef DASH_BRACE_COMMENTS
#undef LINE_COMMENTS

}  // namespace

// `constinit` forces constant initialization, so the span is valid even when other files read it
// during their own static initialization.
constinit const std::span<const LanguageRow> LANGUAGE_ROWS(ROWS);

// Scans this row's suffixes in order and returns a pointer into the static table, which stays
// valid for the program's life. Entries with a null `text` are skipped. The comparison is by
// content and case-sensitive, so ".PY" finds nothing; `lower_suffix` gives the lowercase form.
const Suffix *LanguageRow::suffix(std::string_view text) const {
    for (const Suffix &entry : suffixes)
        if (entry.text && entry.text == text)
            return &entry;
    return nullptr;
}

// Exact, case-sensitive match on the name; the first row that matches wins, and nullptr means no
// such language (for example "Python").
const LanguageRow *language_row(std::string_view language) {
    for (const LanguageRow &row : ROWS)
        if (row.language == language)
            return &row;
    return nullptr;
}

// The map is built once, on the first call; C++ makes that initialization thread-safe. Its keys
// are views of the table's static strings, so they never dangle. If a suffix were listed twice,
// `emplace` would keep the earlier row.
SuffixEntry find_suffix(std::string_view suffix) {
    static const std::unordered_map<std::string_view, SuffixEntry> index = [] {
        std::unordered_map<std::string_view, SuffixEntry> all;
        for (const LanguageRow &row : ROWS)
            for (const Suffix &entry : row.suffixes)
                if (entry.text)
                    all.emplace(entry.text, SuffixEntry{&row, &entry});
        return all;
    }();
    const auto found = index.find(suffix);
    // An unknown suffix such as ".txt" gives both pointers null, so a caller tests either one.
    return found == index.end() ? SuffixEntry{nullptr, nullptr} : found->second;
}

// Null both for an unknown language and for rows that set no prefix, such as "html" or "r".
const char *line_prefix(std::string_view language) {
    const LanguageRow *row = language_row(language);
    return row ? row->line_prefix : nullptr;
}

// Returns a syntax only for rows with a line prefix: html, xml, css, scss, r, vue, less, sass and
// perl get nullptr even though each has a default syntax. OCaml, whose prefix is "(*" and whose
// line set is empty, does get its syntax.
const CommentSyntax *comment_syntax(std::string_view language) {
    const LanguageRow *row = language_row(language);
    return row && row->line_prefix ? &row->syntax : nullptr;
}

// Lowers ASCII letters only and copies every other byte unchanged, so "Foo.PY" becomes "foo.py"
// and non-ASCII letters keep their case.
std::string lower_key(std::string_view text) {
    std::string lowered;
    lowered.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            lowered.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // the Kelvin sign
            lowered.push_back('k');
            // Together with the loop's `++i`, this skips all three bytes of the sequence that
            // produced the single 'k'.
            i += 2;
        } else {
            lowered.push_back(c);
        }
    }
    return lowered;
}

// Only '/' separates directories, so a backslash stays part of the name. The suffix is searched
// for only after the last slash: "dir.d/file" gives "".
std::string lower_suffix(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // No suffix if the name has no dot, starts with its only dot (".bashrc"), or ends with one
    // ("a."). Otherwise the last dot wins: "src/pkg.tar.GZ" gives ".gz", with the dot kept as the
    // table's keys have it.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {};
    return lower_key(name.substr(dot));
}

}  // namespace orvo
