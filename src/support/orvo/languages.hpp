// The languages whose source files the project reads and writes, one row
// each, so that what reads and writes them cannot drift apart: a language's
// file suffixes, its comment patterns (for extraction), what opens a line
// comment and what its comments must keep clear of (for injection), the
// grammar that reads its files (for injection), and the definition patterns
// of each suffix (for prompt enhancement). Every other table of these is
// derived from the rows. Plain data: the engines and bindings read it.
//
// The comment document (.orvo/comments.json), which extraction writes and
// injection reads, is a JSON array of records, one per source file:
//   {"file": <path relative to the working directory>,
//    "comments": [{"line": <"7", or "3-5" for a comment over lines 3 to 5>,
//                  "content": <the comment's text, trimmed>}, ...],
//    "digest": <the file's bytes as read, `content_digest` of orvo/hash.hpp>}
// Line comments come first (pattern by pattern, line by line), then block
// comments; injection writes back only entries whose "line" is one number,
// and only into the content the digest names, where the record has one.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvo {

// How comments are written in a language whose comments are written back
// (one with a line prefix): what opens and closes them, and what a comment
// text must keep clear of so that the language still reads the comment as
// it did. Internal to injection; not one of the tables that `Nestrel` shows.
struct BlockSyntax {
    const char *open = nullptr;  // nothing where unused
    const char *close = nullptr;
    bool nests = false;  // an opener inside the comment opens a nested one
};

enum Hazard : unsigned {
    SPLICED_LINES = 1u << 0,      // a line comment ending in "\" (or "??/") takes the next line in (C, C++)
    UNICODE_ESCAPES = 1u << 1,    // "\uXXXX" escapes are read before comments are (Java)
    CLOSE_TAG = 1u << 2,          // "?>" ends the code, also inside a line comment (PHP)
    DASH_OPERATORS = 1u << 3,     // dashes followed by a symbol character are an operator, not a comment
    LONG_BRACKETS = 1u << 4,      // "--[[" and "--[==[" open block comments (Lua)
    CONTINUATION_DOTS = 1u << 5,  // "..." at the end joins a line to the next (MATLAB)
    BRACE_PRAGMAS = 1u << 6,      // "{-#" opens a pragma, not a comment
    GO_DIRECTIVES = 1u << 7,      // "//go:", "// +build", "//line ", "//export " are read by the tools
    DOC_MARKERS = 1u << 8,        // "///", "//!", "/**", "/*!" make documentation, allowed in fewer places
    BLOCK_HINTS = 1u << 9,        // "/*+" and "/*!" are read by the database (hints, code)
    QUOTES_IN_BLOCKS = 1u << 10,  // a block comment's strings are read: a '"' opens one
    BLOCK_MARKS = 1u << 11,       // "%{" or "%}" alone on a line opens or closes a block; "%#" is a pragma
    HASH_ATTRIBUTES = 1u << 12,   // "#[" opens an attribute, not a comment
};

struct CommentSyntax {
    const char *language = nullptr;  // the row's own
    const char *line[2] = {};        // what opens a line comment; nothing where unused
    BlockSyntax block = {};          // a block comment that can open and close on one line
    unsigned hazards = 0;
};

// A reader of a language's files for injection: a tree-sitter grammar
// package and the query, in the grammar's own names for its nodes, of the
// spans of comments, strings, output text, directives and errors. Its
// captures: `comment`; `string`; `text`, output rather than code;
// `directive`, a comment that a tool reads as an instruction; `error`;
// `interpolation`, code inside a string or text; `macro`, a C macro's body,
// which the grammar does not read itself.
struct Grammar {
    const char *module = nullptr;    // the grammar package; nothing where no grammar reads the language
    const char *function = nullptr;  // its function that gives the language; nothing where none can be trusted
    bool whole = false;              // trusted only for a file it reads without an error
    const char *query = nullptr;     // nothing where `function` is nothing
    const char *extra = nullptr;     // more of the query, which other rows share
};

// The groups of suffixes that share a pair of definition patterns (which the
// definition finder of prompt enhancement holds, by group); `none` for a
// suffix whose files are not searched for definitions.
enum class DefinitionGroup : unsigned char {
    python,    // .py
    script,    // .js .ts .jsx .tsx
    java,      // .java
    csharp,    // .cs
    php,       // .php
    go,        // .go
    rust,      // .rs
    c_family,  // .c .cpp .cc .cxx .h .hpp
    none,
};

struct Suffix {
    const char *text = nullptr;  // lower case, with its dot; nothing where unused
    unsigned place = 0;          // its place in `Nestrel.SUPPORTED_EXTENSIONS`, from 1
    DefinitionGroup definitions = DefinitionGroup::none;
    const Grammar *grammar = nullptr;  // where its files are read by a grammar other than the language's
    const char *rival = nullptr;       // a language whose grammar reads its files too: the one that finds
                                       // fewer errors in a file counts (C++ is often kept in ".h" files)
};

struct LanguageRow {
    const char *language = nullptr;
    Suffix suffixes[4] = {};  // unused places hold nothing
    // Comment extraction: every pattern has one group, the comment's text.
    const char *single[2] = {};   // line-comment patterns, matched line by line
    bool single_is_text = false;  // shown as a bare text, not a list
    const char *multi[2] = {};    // block-comment patterns, matched over the whole text
    // Comment injection: the language's comments are written back only where
    // it has a line prefix, and then `syntax` is how they are written.
    const char *line_prefix = nullptr;
    CommentSyntax syntax = {};
    Grammar grammar = {};

    bool has_patterns() const { return single[0] || multi[0]; }
    // The entry of a lower-case suffix among the row's, or nothing.
    const Suffix *suffix(std::string_view text) const;
};

// Every language, in the order of `Nestrel.COMMENT_PATTERNS` (which shows
// those with patterns: all but "r").
extern const std::span<const LanguageRow> LANGUAGE_ROWS;

// The row of a language, or nothing.
const LanguageRow *language_row(std::string_view language);

// The row of a lower-case suffix and the suffix's entry in it; both nothing
// for a suffix of no language.
struct SuffixEntry {
    const LanguageRow *row;
    const Suffix *suffix;
};
SuffixEntry find_suffix(std::string_view suffix);

// The line prefix of a language, or nothing.
const char *line_prefix(std::string_view language);

// The comment syntax of a language with a line prefix, or nothing.
const CommentSyntax *comment_syntax(std::string_view language);

// `text` lower-cased as Python's str.lower() lowers what can become a key of
// these tables (which are ASCII): ASCII letters, and the Kelvin sign, which
// lower-cases to "k"; every other byte is kept (no other character
// lower-cases to ASCII, so a text that keeps one is no key).
std::string lower_key(std::string_view text);

// The suffix of a path, lower-cased by `lower_key`: its last component from
// the last "." to the end, where that dot is neither the first nor the last
// character of the component; "" otherwise.
std::string lower_suffix(std::string_view path);

}  // namespace orvo
