// The line engine of comment injection, in plain C++: the entries of one
// element of the comment document written into one file's content, each
// into the comment it names, so that the code around it stays as the
// language reads it.
//
// What the language reads comes from a reader of the language as byte spans
// of the content (comments, strings, output text, directives and syntax
// errors): `Spans`, asked for once per file and only where an entry changes
// something. Lines end with "\n", "\r\n" or "\r", each kept as it is.
#pragma once

#include <nestrel/engine.hpp>
#include <orvo/languages.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace osmeran {

enum class SpanKind : unsigned char {
    comment,    // a comment, its delimiters included
    string,     // data: a string, character, raw, template or heredoc literal
    text,       // output rather than code (HTML around PHP, JSX text)
    directive,  // an instruction to a tool in a comment's clothes (a pragma)
    error,      // what the reader could not read (a syntax error, a missing token)
    macro,      // the body of a C macro, whose comments the reader does not read itself
    recovered,  // read only in recovering from an error around it: its comments stand as read,
                // but where its code ends is not sure, so nothing is put after it
};

struct Span {
    std::size_t start, end;  // byte offsets, end excluded
    SpanKind kind;
};

// The spans of a file's content sorted by start (of two that start
// together, in the reader's order), or nothing where the language has no
// reader here.
using Spans = std::optional<std::vector<Span>>;

struct Entry {
    long long line;         // from 1
    std::string_view text;  // as the document holds it
    // False where the text has no UTF-8 form (a lone surrogate): the entry is
    // refused, but keeps its place among the entries of its line.
    bool writable = true;
    // Whether the entry may be lined up with the comments that extraction
    // finds on its line (false where it has no place among them).
    bool aligned = true;
};

enum class Outcome : unsigned char {
    unchanged,     // the comment already says it: nothing to write
    written,       // the comment now says it
    refused,       // it cannot be written without touching code
    empty,         // nothing is left to write once the prefix is off
    several_lines  // the text holds a line break
};

// Why an entry was refused.
enum class Refusal : unsigned char {
    none,         // it was not
    no_line,      // the file has no such line
    no_reader,    // no reader of the language here: only what stands already passes
    unread,       // the reader could not read the line
    instruction,  // the comment is an instruction to a tool (an interpreter line, an encoding, a pragma)
    string_text,  // the text extraction found lies in a string or output text: it is no comment
    in_comment,   // the text extraction found lies inside a comment that another entry stands for
    no_place,     // the line has no comment of its own to take it, and nothing may follow its code
    unwritable,   // the text would end its comment, open another or become an instruction
    encoding,     // the text is not ASCII, in a file that declares another encoding than UTF-8
    unencodable,  // the text has no UTF-8 form
};

// The entries of one element, applied in order to `content` (valid UTF-8),
// each to the result of the one before.
//
// The k-th entry for a line goes with the k-th comment that the extraction
// of the original content finds on that line (where both counts agree), and
// its text into the first comment of the line that opens and closes on it
// ("real") which that comment's match covers or begins in; otherwise into the
// first real comment at or after the line's first `prefix`, else the line's
// last real comment. A text replaces the comment's text between its
// delimiters and the blanks beside them; its leading opener is dropped unless
// the comment's text (after its blanks) begins with that opener too. A line
// without a real comment gets " " + prefix + " " + text after its code
// (trailing blanks dropped), or prefix + " " + text alone when blank, where
// `prefix` opens a comment of the language and the comment extraction found
// there does not begin in a string (the text of a string is no comment). An
// entry that would put code on the line, end a comment or string elsewhere,
// or write into a line the reader did not understand, is refused and leaves
// the content as it was. Spans that do not come sorted by start are refused
// with `std::invalid_argument`.
class Injection {
public:
    Injection(std::string_view content, std::string_view language, const orvo::CommentSyntax &syntax,
              std::string_view prefix, std::function<Spans()> read);

    std::vector<Outcome> apply(const std::vector<Entry> &entries);
    // Why each entry of the last `apply` was refused (`none` for the others).
    const std::vector<Refusal> &refusals() const { return refusals_; }

    bool changed() const;
    // The content with every written entry.
    std::string result() const;

    struct Line {
        std::size_t start, end, next;  // its text, its line end, the next line's start
    };
    struct Local {  // a span as it lies on one line, in the line's offsets
        std::size_t start, end;
        SpanKind kind;
        bool opens, closes;  // it begins on this line; it ends on it
    };
    struct Found {  // a comment that extraction found on one line, in the line's offsets
        std::size_t start, group, end;
        std::string_view text;
    };
    struct State {  // a line as the entries before left it
        std::string text;
        std::vector<Local> spans;
        std::vector<Found> found;
        bool spans_known = false, edited = false, gains_line_end = false;
    };

private:
    Outcome apply_one(const Entry &entry, const Found *found, std::size_t index);
    Outcome refuse(Refusal why) {
        why_ = why;
        return Outcome::refused;
    }
    // The line as the entries before left it, with its spans once they are read.
    State &state(std::size_t line);
    // The reader's spans, asked for once and made into those the rules go by;
    // false where there is no reader.
    bool read_spans();

    std::string_view content_, language_, prefix_;
    const orvo::CommentSyntax &syntax_;
    std::function<Spans()> read_;
    std::vector<Line> lines_;
    Spans spans_;
    std::vector<std::size_t> reach_;  // the furthest end of the spans up to each one
    bool spans_read_ = false;
    std::map<std::size_t, State> states_;  // the lines entries have looked at
    nestrel::Comments extracted_;          // the comments of the original content
    std::map<std::size_t, std::vector<Found>> found_;  // its one-line comments by line index
    std::vector<Refusal> refusals_;
    Refusal why_ = Refusal::none;    // why the entry being applied was refused
    bool foreign_encoding_ = false;  // the content declares an encoding other than UTF-8
};

// The comments of a C macro's body [from, to) as the preprocessor reads them:
// a string or a character literal (with its escapes) holds none, and a "\"
// before a line end joins the lines. Offsets are those of `content`. Where
// `literals` is given, the strings and character literals go there.
std::vector<std::pair<std::size_t, std::size_t>>
macro_comments(std::string_view content, std::size_t from, std::size_t to,
               std::vector<std::pair<std::size_t, std::size_t>> *literals = nullptr);

// What a comment's text must keep clear of (see `CommentSyntax`), given the
// comment as it will stand: `opener` + `head` (blanks) + `text` + `tail`
// (blanks) + `closer` ("" for a line comment). True when the language reads
// it as the same one comment, closed where it was.
bool is_writable(const orvo::CommentSyntax &syntax, std::string_view opener, std::string_view head,
                 std::string_view text, std::string_view tail, std::string_view closer);

}  // namespace osmeran
