// The case that one input of the injection fuzz target decodes to: a
// language, a flag for a missing reader, spans, entries, then the content.
// The spans come by their starts, as a reader gives them: each begins at or
// after the one before. Comment spans mostly start at one of the language's
// openers and end where that comment would, so that entries find comments to
// go in.
#pragma once

#include "orvo/languages.hpp"
#include "orvo/text.hpp"
#include "osmeran/lines.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace injection_case {

struct Input {
    const std::uint8_t *data;
    std::size_t size, at = 0;
    unsigned byte() { return at < size ? data[at++] : 0; }
    std::string_view bytes(std::size_t count) {
        count = std::min(count, size - at);
        std::string_view piece((const char *) data + at, count);
        at += count;
        return piece;
    }
    std::string_view rest() { return bytes(size - at); }
};

// Where the comment that opens at `start` ends, by the language's openers:
// a line comment at its line end, a block comment after its closer.
inline std::size_t comment_end(const orvo::CommentSyntax &syntax, std::string_view content, std::size_t start) {
    const std::string_view from = content.substr(start);
    if (syntax.block.open && from.starts_with(syntax.block.open)) {
        const std::size_t close = from.find(syntax.block.close, std::string_view(syntax.block.open).size());
        return close == std::string_view::npos ? content.size()
                                               : start + close + std::string_view(syntax.block.close).size();
    }
    const std::size_t end = content.find_first_of("\r\n", start);
    return end == std::string_view::npos ? content.size() : end;
}

// The first place at or after `from` where one of the language's comments opens.
inline std::size_t next_opener(const orvo::CommentSyntax &syntax, std::string_view content, std::size_t from) {
    std::size_t best = std::string_view::npos;
    for (const char *opener : {syntax.line[0], syntax.line[1], syntax.block.open})
        if (opener)
            best = std::min(best, content.find(opener, from));
    return best;
}

// The comment syntaxes of the languages that injection writes, by the number
// an input picks one by: in the order the corpus was found with, then those
// added to the table since.
inline const std::vector<const orvo::CommentSyntax *> &syntaxes() {
    static const std::vector<const orvo::CommentSyntax *> all = [] {
        std::vector<const orvo::CommentSyntax *> found;
        auto add = [&](const char *language) {
            const orvo::CommentSyntax *syntax = orvo::comment_syntax(language);
            if (syntax && std::find(found.begin(), found.end(), syntax) == found.end())
                found.push_back(syntax);
        };
        for (const char *language :
             {"python", "javascript", "typescript", "java",   "c",      "cpp",    "csharp", "php", "go",      "rust",
              "swift",  "kotlin",     "scala",      "ruby",   "shell",  "sql",    "dart",   "lua", "haskell", "elixir",
              "erlang", "lisp",       "scheme",     "racket", "julia",  "matlab", "nim",    "zig", "odin",    "vlang",
              "elm",    "purescript", "idris",      "agda",   "prolog", "ocaml",  "fsharp"})
            add(language);
        for (const orvo::LanguageRow &row : orvo::LANGUAGE_ROWS)
            add(row.language);
        return found;
    }();
    return all;
}

// Made in place and kept there: the entries view the texts it holds.
struct Case {
    Case(const std::uint8_t *data, std::size_t size);
    Case(const Case &) = delete;
    Case &operator=(const Case &) = delete;

    orvo::CommentSyntax plain{};  // the language without a row
    const orvo::CommentSyntax *syntax = nullptr;
    const char *language = nullptr;
    std::string_view prefix;
    bool no_reader = false;
    std::vector<osmeran::Span> spans;
    std::vector<std::string> texts;
    std::vector<osmeran::Entry> entries;
    std::string content;
};

inline Case::Case(const std::uint8_t *data, std::size_t size) {
    Input input{data, size};
    // The language: a row of the table, or one without a row whose entries
    // come with a prefix of their own.
    const std::size_t rows = syntaxes().size();
    const std::size_t row = input.byte() % (rows + 1);
    plain.language = "r";
    plain.line[0] = "#";
    syntax = row < rows ? syntaxes()[row] : &plain;
    language = syntax->language;
    prefix = row < rows ? orvo::line_prefix(language) : "#";
    no_reader = input.byte() % 8 == 0;

    struct RawSpan {
        unsigned start, length, kind;
        bool snap;
    };
    std::vector<RawSpan> raw_spans(input.byte() % 10);
    for (RawSpan &span : raw_spans) {
        span.start = input.byte() | input.byte() << 8;
        span.length = input.byte() % 48;
        span.kind = input.byte();
        span.snap = span.kind % 2 == 0;
    }
    struct RawEntry {
        long long line;
        bool aligned, writable;
    };
    std::vector<RawEntry> raw_entries(1 + input.byte() % 5);
    for (RawEntry &entry : raw_entries) {
        const unsigned line = input.byte();
        entry.line = line == 255 ? -1 : (long long) (line % 16);
        entry.aligned = line % 7 != 0;
        const unsigned length = input.byte();
        entry.writable = length < 240;  // else a text without a UTF-8 form
        texts.push_back(orvo::decode_utf8_lossy(input.bytes(length % 24)));
    }
    content = orvo::decode_utf8_lossy(input.rest());
    for (std::size_t i = 0; i < raw_entries.size(); ++i)
        entries.push_back(
            osmeran::Entry{raw_entries[i].line, texts[i], raw_entries[i].writable, raw_entries[i].aligned});

    // A span that would begin before the one before begins with it.
    std::size_t at = 0;
    for (const RawSpan &raw : raw_spans) {
        osmeran::Span span{std::max<std::size_t>(at, raw.start % (content.size() + 1)), 0, osmeran::SpanKind::comment};
        span.end = std::min<std::size_t>(span.start + raw.length, content.size());
        switch (raw.kind / 2 % 8) {
        case 0:
        case 1:
        case 2:
            if (raw.snap) {  // a comment where one opens, as long as it would be
                span.start = std::min(next_opener(*syntax, content, span.start), content.size());
                span.end = comment_end(*syntax, content, span.start);
                if (raw.length % 5 == 0)  // as a reader that counts the line end in
                    span.end = std::min(span.end + 1, content.size());
            }
            break;
        case 3:
        case 4:
            span.kind = osmeran::SpanKind::string;
            break;
        case 5:
            span.kind = raw.snap ? osmeran::SpanKind::text : osmeran::SpanKind::directive;
            break;
        case 6:
            span.kind = raw.snap ? osmeran::SpanKind::error : osmeran::SpanKind::recovered;
            break;
        default:
            span.kind = osmeran::SpanKind::macro;
            break;
        }
        spans.push_back(span);
        at = span.start;
    }
    // A reader's comments never lie in one another: a comment that starts
    // inside an earlier one is left out.
    std::size_t comments_end = 0;
    std::erase_if(spans, [&](const osmeran::Span &span) {
        if (span.kind != osmeran::SpanKind::comment)
            return false;
        if (span.start < comments_end)
            return true;
        comments_end = span.end;
        return false;
    });
}

}  // namespace injection_case
