// The readers of source languages: the `tree_sitter` package with one
// grammar package per language, asked for the spans of comments, strings,
// output text, directives and syntax errors of a file.
#include "bindings.hpp"

#include <orvo/languages.hpp>

#include <algorithm>
#include <limits>

namespace osmeran {

namespace {

constexpr const char *ERRORS = "(ERROR) @error (MISSING) @error\n";

// The grammar of the files of `language` with the (lower-case) `suffix`:
// the suffix's own where it has one, else the language's; nothing where
// neither has one. `key` is what its reader is kept by.
const orvo::Grammar *grammar_of(std::string_view language, std::string_view suffix, std::string &key) {
    key = std::string(language) + "\n";
    const orvo::LanguageRow *row = orvo::language_row(language);
    if (!row)
        return nullptr;
    if (const orvo::Suffix *entry = row->suffix(suffix); entry && entry->grammar) {
        key += suffix;
        return entry->grammar;
    }
    return row->grammar.module ? &row->grammar : nullptr;
}

// A file that two grammars may read is read with both: the one that finds
// fewer errors in it counts. The other language, or nothing.
const char *rival_of(std::string_view language, std::string_view suffix) {
    const orvo::LanguageRow *row = orvo::language_row(language);
    const orvo::Suffix *entry = row ? row->suffix(suffix) : nullptr;
    return entry ? entry->rival : nullptr;
}

enum class Capture { comment, string, text, directive, error, interpolation, macro, none };

Capture capture_of(std::string_view name) {
    if (name == "comment")
        return Capture::comment;
    if (name == "string")
        return Capture::string;
    if (name == "text")
        return Capture::text;
    if (name == "directive")
        return Capture::directive;
    if (name == "interpolation")
        return Capture::interpolation;
    if (name == "macro")
        return Capture::macro;
    if (name.starts_with('_'))
        return Capture::none;  // the subject of its pattern's predicate, nothing more
    return Capture::error;     // "error", and a name no query here gives: its lines are refused
}

struct Range {
    std::size_t start, end;
    bool holds(const Range &inner) const { return start <= inner.start && inner.end <= end; }
};

// Ranges of data (strings, output text) and of the code inside them, by
// their starts, of two that start together the longer first, and of two with
// the same bounds the code last. They are nodes of one tree: any two nest or
// lie apart, and what lies in a range belongs to the innermost one around it.
struct Mark {
    Range range;
    bool code;
};

std::vector<Mark> marks_of(const std::vector<Range> &data, const std::vector<Range> &code) {
    std::vector<Mark> marks;
    marks.reserve(data.size() + code.size());
    for (const Range &range : data)
        marks.push_back(Mark{range, false});
    for (const Range &range : code)
        marks.push_back(Mark{range, true});
    std::sort(marks.begin(), marks.end(), [](const Mark &a, const Mark &b) {
        if (a.range.start != b.range.start)
            return a.range.start < b.range.start;
        return a.range.end != b.range.end ? a.range.end > b.range.end : !a.code && b.code;
    });
    return marks;
}

// The output text of `texts` that lies outside the code inside them (tags,
// expressions in braces), piece by piece.
std::vector<Range> text_outside_code(const std::vector<Range> &texts, const std::vector<Range> &code) {
    const std::vector<Mark> marks = marks_of(texts, code);
    std::vector<Range> pieces;
    std::vector<const Mark *> open;  // the marks around `at`, the innermost last
    std::size_t at = 0;
    auto advance = [&](std::size_t to) {  // on to `to`, closing the marks that end by then
        for (;;) {
            const std::size_t stop = open.empty() ? to : std::min(to, open.back()->range.end);
            if (!open.empty() && !open.back()->code && stop > at)
                pieces.push_back(Range{at, stop});
            at = std::max(at, stop);
            if (open.empty() || open.back()->range.end > to)
                return;
            open.pop_back();
        }
    };
    for (const Mark &mark : marks) {
        advance(mark.range.start);
        open.push_back(&mark);
    }
    advance(std::numeric_limits<std::size_t>::max());
    return pieces;
}

// Whether the innermost of the ranges around each comment (sorted by start)
// is data rather than code.
std::vector<bool> in_data(const std::vector<Range> &comments, const std::vector<Mark> &marks) {
    std::vector<bool> found;
    found.reserve(comments.size());
    std::vector<const Mark *> open;  // the marks begun that may hold a comment still, the innermost last
    std::size_t next = 0;            // the first mark not begun
    for (const Range &comment : comments) {
        for (; next < marks.size() && marks[next].range.start <= comment.start; ++next) {
            while (!open.empty() && open.back()->range.end <= marks[next].range.start)
                open.pop_back();
            open.push_back(&marks[next]);
        }
        while (!open.empty() && open.back()->range.end <= comment.start)
            open.pop_back();
        auto around =
            std::find_if(open.rbegin(), open.rend(), [&](const Mark *mark) { return mark->range.holds(comment); });
        found.push_back(around != open.rend() && !(*around)->code);
    }
    return found;
}

}  // namespace

bool Readers::Reader::usable() const { return parser.is_valid(); }

const Readers::Reader &Readers::reader(std::string_view language, std::string_view suffix) {
    std::string key;
    const orvo::Grammar *chosen = grammar_of(language, suffix, key);
    auto [at, added] = readers_.try_emplace(key);
    Reader &reader = at->second;
    if (!added || !chosen || !chosen->function)
        return reader;
    reader.whole = chosen->whole;
    // A package that is missing or does not load leaves the language without
    // a reader: its edited comments are refused, never guessed.
    orvo::guard(
        [&] {
            nb::module_ tree_sitter = orvo::module("tree_sitter");
            nb::object grammar;
            // Some grammar packages give their language as a plain number,
            // which the runtime still takes, with a deprecation warning.
            nb::object warnings = orvo::module("warnings");
            orvo::with_block(warnings.attr("catch_warnings")(), [&] {
                warnings.attr("simplefilter")("ignore", nb::handle(PyExc_DeprecationWarning));
                grammar = tree_sitter.attr("Language")(orvo::module(chosen->module).attr(chosen->function)());
                return nb::none();
            });
            nb::object query = tree_sitter.attr("Query")(
                grammar, nb::str((std::string(chosen->query) + (chosen->extra ? chosen->extra : "") + ERRORS).c_str()));
            reader.cursor = tree_sitter.attr("QueryCursor")(query);
            reader.parser = tree_sitter.attr("Parser")(grammar);
        },
        [&](nb::python_error &) {
            reader.parser = nb::object();
            reader.cursor = nb::object();
        });
    return reader;
}

namespace {

// What one reader gives for a file's content: its spans and the number of
// errors and missing tokens it found, or nothing where a file it does not
// fully read is not read at all.
struct Reading {
    std::vector<Span> spans;
    std::size_t errors = 0;
};

// The spans of what the reader could not read, given its error and missing
// nodes. An error that holds others was read in part: the code in it stands
// as read (its comments and strings), but not the tokens it holds itself,
// nor where its code ends; an error that holds none, and a missing token,
// is not read at all.
void add_errors(std::vector<nb::object> &nodes, std::vector<Span> &spans) {
    nb::str start_byte("start_byte"), end_byte("end_byte");
    struct Error {
        Range range;
        nb::handle node;
    };
    std::vector<Error> errors;
    for (nb::handle node : nodes)
        errors.push_back(Error{
            Range{nb::cast<std::size_t>(node.attr(start_byte)), nb::cast<std::size_t>(node.attr(end_byte))}, node});
    // Nodes of one tree nest or lie apart: by their starts, the longer
    // first, an error holds another where the next begins before its end.
    std::stable_sort(errors.begin(), errors.end(), [](const Error &a, const Error &b) {
        return a.range.start != b.range.start ? a.range.start < b.range.start : a.range.end > b.range.end;
    });
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const Range &range = errors[i].range;
        if (i + 1 == errors.size() || errors[i + 1].range.start >= range.end) {
            spans.push_back(Span{range.start, range.end, SpanKind::error});
            continue;
        }
        spans.push_back(Span{range.start, range.end, SpanKind::recovered});
        for (nb::handle child : errors[i].node.attr("children")) {
            // A token the parser could place nowhere (a comment is one it may
            // put anywhere; errors and missing tokens are among the nodes).
            if (nb::cast<std::size_t>(child.attr("child_count")) != 0 || nb::cast<bool>(child.attr("is_extra")) ||
                nb::cast<bool>(child.attr("is_error")) || nb::cast<bool>(child.attr("is_missing")))
                continue;
            spans.push_back(Span{nb::cast<std::size_t>(child.attr(start_byte)),
                                 nb::cast<std::size_t>(child.attr(end_byte)), SpanKind::error});
        }
    }
}

// The reading of `input` with a grammar's parser and query; `whole` where
// the grammar is trusted only for a file it reads without an error.
std::optional<Reading> read_with(nb::handle parser, nb::handle cursor, bool whole, const std::string &input) {
    nb::object tree = parser.attr("parse")(nb::bytes(input.data(), input.size()));
    nb::object captures = cursor.attr("captures")(tree.attr("root_node"));

    Reading reading;
    std::vector<Span> &spans = reading.spans;
    std::vector<Range> data;              // strings and output text
    std::vector<Range> texts;             // output text as captured, code inside it included
    std::vector<Range> code_inside;       // code inside strings and output text
    std::vector<nb::object> error_nodes;  // errors and missing tokens
    nb::str start_byte("start_byte"), end_byte("end_byte");
    for (auto [name, nodes] : nb::borrow<nb::dict>(captures)) {
        const Capture capture = capture_of(orvo::to_utf8(name));
        for (nb::handle node : nodes) {
            if (capture == Capture::error) {
                if (whole)
                    return std::nullopt;  // a file it does not fully read is not read at all
                error_nodes.push_back(nb::borrow(node));
                continue;
            }
            Range range{nb::cast<std::size_t>(node.attr(start_byte)), nb::cast<std::size_t>(node.attr(end_byte))};
            switch (capture) {
            case Capture::interpolation:
                code_inside.push_back(range);
                continue;
            case Capture::macro:
                spans.push_back(Span{range.start, range.end, SpanKind::macro});
                continue;
            case Capture::comment:
                spans.push_back(Span{range.start, range.end, SpanKind::comment});
                continue;
            case Capture::string:
                data.push_back(range);
                spans.push_back(Span{range.start, range.end, SpanKind::string});
                continue;
            case Capture::text:
                texts.push_back(range);
                continue;
            case Capture::directive:
                spans.push_back(Span{range.start, range.end, SpanKind::directive});
                continue;
            case Capture::error:
            case Capture::none:
                continue;
            }
        }
    }
    reading.errors = error_nodes.size();
    add_errors(error_nodes, spans);
    for (const Range &piece : text_outside_code(texts, code_inside)) {
        data.push_back(piece);
        spans.push_back(Span{piece.start, piece.end, SpanKind::text});
    }
    // The spans by their starts, as the line rules take them (of two that
    // start together, in the order found).
    std::stable_sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    // A comment inside a string or output text is a comment only in code
    // inside it (an interpolation); elsewhere the grammar misread data.
    std::vector<std::size_t> comments;  // indices into `spans`
    std::vector<Range> ranges;
    for (std::size_t i = 0; i < spans.size(); ++i)
        if (spans[i].kind == SpanKind::comment) {
            comments.push_back(i);
            ranges.push_back(Range{spans[i].start, spans[i].end});
        }
    std::vector<bool> misread = in_data(ranges, marks_of(data, code_inside));
    for (std::size_t i = 0; i < comments.size(); ++i)
        if (misread[i])
            spans[comments[i]].kind = SpanKind::string;
    return reading;
}

}  // namespace

Spans Readers::read(std::string_view language, std::string_view suffix, std::string_view content) {
    const Reader &reader = this->reader(language, suffix);
    if (!reader.usable())
        return std::nullopt;
    // The grammars end lines at "\n" alone: a lone "\r" is one too, and in
    // its place the offsets stay the same.
    std::string input(content);
    for (std::size_t i = 0; i < input.size(); ++i)
        if (input[i] == '\r' && (i + 1 == input.size() || input[i + 1] != '\n'))
            input[i] = '\n';
    std::optional<Reading> reading = read_with(reader.parser, reader.cursor, reader.whole, input);
    if (const char *rival = rival_of(language, suffix); rival && (!reading || reading->errors > 0)) {
        const Reader &other = this->reader(rival, "");
        if (other.usable()) {
            std::optional<Reading> second = read_with(other.parser, other.cursor, other.whole, input);
            if (second && (!reading || second->errors < reading->errors))
                reading = std::move(second);
        }
    }
    if (!reading)
        return std::nullopt;
    return std::move(reading->spans);
}

}  // namespace osmeran
