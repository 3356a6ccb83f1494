// Fuzz target: injection's line rules on a content, the spans a reader would
// give and the entries, all decoded from the input. Whatever they are,
// injection must not crash, must keep every line it does not edit byte for
// byte and every line end, and may write only inside a comment the spans
// name (or a C macro's body, where it finds the comments itself) or after a
// line's code; the rules' refusals must hold, each refusal with its reason.
//
// The input decodes to a case as injection_case.hpp says.
#include "fuzz_target.hpp"
#include "injection_case.hpp"
#include "nestrel/engine.hpp"
#include "orvo/languages.hpp"
#include "orvo/text.hpp"
#include "osmeran/lines.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using osmeran::Entry;
using osmeran::Outcome;
using osmeran::Span;
using osmeran::SpanKind;

// The case being run, shown when it fails.
struct Shown {
    const std::string *content = nullptr, *result = nullptr;
    const std::vector<Span> *spans = nullptr;
    const std::vector<Entry> *entries = nullptr;
    const std::vector<Outcome> *outcomes = nullptr;
} shown;

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        char escape[8];
        std::snprintf(escape, sizeof escape, c < 0x20 || c == '"' || c == '\\' || c >= 0x7F ? "\\x%02x" : "%c", c);
        out += escape;
    }
    return out + "\"";
}

[[noreturn]] void fail(const char *what, const char *language, std::size_t line) {
    std::string message = std::string(what) + " (" + language + ", line " + std::to_string(line) + ")";
    if (shown.content)
        message += "\n  content " + quoted(*shown.content);
    if (shown.spans)
        for (const Span &span : *shown.spans)
            message += "\n  span " + std::to_string(span.start) + "-" + std::to_string(span.end) + " kind " +
                       std::to_string((int) span.kind);
    if (shown.entries)
        for (std::size_t i = 0; i < shown.entries->size(); ++i)
            message +=
                "\n  entry " + std::to_string((*shown.entries)[i].line) + " " + quoted((*shown.entries)[i].text) +
                ((*shown.entries)[i].aligned ? "" : " not aligned") +
                ((*shown.entries)[i].writable ? "" : " without a UTF-8 form") +
                (shown.outcomes && i < shown.outcomes->size() ? " -> " + std::to_string((int) (*shown.outcomes)[i])
                                                              : "");
    if (shown.result)
        message += "\n  result " + quoted(*shown.result);
    fuzz::fail("fuzz_injection", message);
}

struct Line {
    std::string_view text, end;
};

// The lines of a content: their text and line end ("\n", "\r\n", "\r", or
// nothing for a last line without one).
std::vector<Line> lines_of(std::string_view content) {
    std::vector<Line> lines;
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t end = content.find_first_of("\r\n", at);
        if (end == std::string_view::npos) {
            lines.push_back({content.substr(at), {}});
            break;
        }
        std::size_t next = end + (content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n' ? 2 : 1);
        lines.push_back({content.substr(at, end - at), content.substr(end, next - end)});
        at = next;
    }
    return lines;
}

bool touches(const Span &span, std::size_t line_start, std::size_t line_end) {
    return span.start <= line_end && (span.start == span.end ? span.start >= line_start : span.end > line_start);
}

std::size_t count(std::string_view text, std::string_view piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// How often `piece` stands over the part of `text` that lies `start` bytes
// after its start and `end` bytes before its end: in it, or across its ends.
std::size_t count_over(std::string_view text, std::string_view piece, std::size_t start, std::size_t end) {
    const std::size_t from = start - std::min(start, piece.size() - 1);
    const std::size_t to = std::min(text.size(), text.size() - end + piece.size() - 1);
    return count(text.substr(from, to - from), piece);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::remember(data, size);
    const injection_case::Case input(data, size);
    const orvo::CommentSyntax &syntax = *input.syntax;
    const char *language = input.language;
    const std::string_view prefix = input.prefix;
    const bool no_reader = input.no_reader;
    const std::string &content = input.content;
    const std::vector<Span> &spans = input.spans;
    const std::vector<Entry> &entries = input.entries;

    // The block comments to hold to their closers: the reader's, and those
    // the engine finds itself in a macro's body.
    std::vector<Span> blocks = spans;
    for (const Span &span : spans)
        if (span.kind == SpanKind::macro)
            for (const auto &[start, end] : osmeran::macro_comments(content, span.start, span.end))
                blocks.push_back(Span{start, end, SpanKind::comment});

    shown = Shown{&content, nullptr, &spans, &entries, nullptr};
    bool read = false;
    osmeran::Injection injection(content, language, syntax, prefix, [&]() -> osmeran::Spans {
        if (read)
            fail("the spans asked for twice", language, 0);
        read = true;
        if (no_reader)
            return std::nullopt;
        return spans;
    });
    const std::vector<Outcome> outcomes = injection.apply(entries);
    const std::string result = injection.result();
    shown.result = &result;
    shown.outcomes = &outcomes;

    if (outcomes.size() != entries.size() || injection.refusals().size() != entries.size())
        fail("an outcome missing", language, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if ((outcomes[i] == Outcome::refused) != (injection.refusals()[i] != osmeran::Refusal::none))
            fail("a refusal without its reason, or a reason without a refusal", language,
                 (std::size_t) entries[i].line);
        if (!entries[i].writable != (injection.refusals()[i] == osmeran::Refusal::unencodable))
            fail("a text without a UTF-8 form not refused as one, or another refused so", language,
                 (std::size_t) entries[i].line);
    }

    // Where the k-th of a line's entries lines up with the k-th comment that
    // extraction finds on it: the starts of those finds, by line index, in
    // the line's offsets.
    std::map<std::size_t, std::vector<std::size_t>> found;
    if (const nestrel::Language *patterns = nestrel::patterns_of(language)) {
        const std::string normalized = orvo::normalize_newlines(content);
        nestrel::Comments extracted;
        std::vector<std::size_t> newlines;
        nestrel::extract(*patterns, normalized, extracted, newlines);
        for (const nestrel::Comment &comment : extracted.items)
            if (comment.start_line == comment.end_line)
                found[comment.start_line - 1].push_back(
                    comment.start - (comment.start_line == 1 ? 0 : newlines[comment.start_line - 2] + 1));
    }
    std::map<long long, std::size_t> aligned_entries;
    for (const Entry &entry : entries)
        aligned_entries[entry.line] += entry.aligned;
    const std::vector<Line> before = lines_of(content), after = lines_of(result);
    std::set<long long> written;
    std::map<long long, std::size_t> seen;
    std::vector<std::optional<std::size_t>> lined_up(entries.size());  // the find each entry goes with
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t k = entries[i].aligned ? seen[entries[i].line]++ : 0;
        if (entries[i].aligned && entries[i].line >= 1 && found.count((std::size_t) entries[i].line - 1) &&
            found[(std::size_t) entries[i].line - 1].size() == aligned_entries[entries[i].line])
            lined_up[i] = found[(std::size_t) entries[i].line - 1][k];
        const bool in_range = entries[i].line >= 1 && (unsigned long long) entries[i].line <= before.size();
        const bool several = entries[i].writable && orvo::has_line_break(orvo::strip(entries[i].text));
        if (several != (outcomes[i] == Outcome::several_lines))
            fail("a text of several lines written, or one of one line refused as several", language, 0);
        if (!in_range && !several && outcomes[i] != Outcome::refused)
            fail("an entry for a line that is not there not refused", language, (std::size_t) entries[i].line);
        if (outcomes[i] == Outcome::written) {
            if (no_reader)
                fail("written without a reader", language, (std::size_t) entries[i].line);
            written.insert(entries[i].line);
        }
    }
    if (result != content && !injection.changed())
        fail("a change that is not told", language, 0);
    if (after.size() != before.size())
        fail("lines gained or lost", language, 0);

    std::size_t line_start = 0;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        const Line &old = before[i], &now = after[i];
        const std::size_t line_end = line_start + old.text.size();
        const bool last_gains = i + 1 == before.size() && old.end.empty() && now.text != old.text;
        if (now.end != old.end && !(last_gains && now.end == (before[0].end.empty() ? "\n" : before[0].end)))
            fail("a line end changed", language, i + 1);
        if (now.text != old.text) {
            if (!written.count((long long) i + 1))
                fail("a line changed that no entry wrote", language, i + 1);
            for (const Span &span : spans)
                if ((span.kind == SpanKind::error || span.kind == SpanKind::directive) &&
                    touches(span, line_start, line_end))
                    fail("a line the reader did not read, or an instruction, written", language, i + 1);
            for (unsigned char c : now.text)
                if ((c < 0x20 && c != '\t') || c == 0x7F)
                    if (std::count(old.text.begin(), old.text.end(), (char) c) <
                        std::count(now.text.begin(), now.text.end(), (char) c))
                        fail("a control character written", language, i + 1);
            // Inside a comment (or a macro's body) on this line, or the blanks
            // that end the line after it: the line before and after it stays.
            // Several entries of the line may write several comments: then
            // what lies before the first and after the last of them stays.
            bool inside = false;
            std::optional<Span> all;
            const auto keeps_outside = [&](const Span &span) {
                const std::size_t start = std::max(span.start, line_start) - line_start;
                std::size_t end = std::min(span.end, line_end) - line_start;
                if (orvo::strip(old.text.substr(end)).empty())
                    end = old.text.size();
                const std::string_view kept_before = old.text.substr(0, start), kept_after = old.text.substr(end);
                return now.text.size() >= kept_before.size() + kept_after.size() &&
                       now.text.starts_with(kept_before) && now.text.ends_with(kept_after);
            };
            for (const Span &span : spans) {
                if (span.kind != SpanKind::comment && span.kind != SpanKind::macro)
                    continue;
                if (span.end < line_start || span.start > line_end)
                    continue;
                inside = inside || keeps_outside(span);
                all = all ? Span{std::min(all->start, span.start), std::max(all->end, span.end), span.kind} : span;
            }
            if (!inside && all && std::count_if(shown.entries->begin(), shown.entries->end(), [&](const Entry &entry) {
                                      return entry.line == (long long) i + 1;
                                  }) > 1)
                inside = keeps_outside(*all);
            const std::string_view code = orvo::rstrip(old.text);
            const bool appended = now.text.starts_with(code) &&
                                  now.text.substr(code.size()).starts_with(code.empty() ? "" : " ") &&
                                  now.text.substr(code.size() + (code.empty() ? 0 : 1)).starts_with(prefix);
            if (!inside && !appended)
                fail("written outside a comment and not after the code", language, i + 1);
            if (!inside) {
                if (code.ends_with('\\'))
                    fail("a comment after a line joined to the next", language, i + 1);
                // Nor after the code of a line that lies in an error read in part.
                for (const Span &span : spans)
                    if (span.kind == SpanKind::recovered && touches(span, line_start, line_end))
                        fail("a comment after the code in an error read in part", language, i + 1);
                // Nor for the one entry of a line whose find of extraction begins
                // in a string or output text, where no comment and no macro
                // touch the line.
                const bool has_comments = std::any_of(spans.begin(), spans.end(), [&](const Span &span) {
                    return (span.kind == SpanKind::comment || span.kind == SpanKind::macro) &&
                           touches(span, line_start, line_end);
                });
                const bool alone = std::count_if(entries.begin(), entries.end(), [&](const Entry &entry) {
                                       return entry.line == (long long) i + 1;
                                   }) == 1;
                for (std::size_t e = 0; e < entries.size() && !has_comments && alone; ++e) {
                    if (entries[e].line != (long long) i + 1 || outcomes[e] != Outcome::written || !lined_up[e])
                        continue;
                    const std::size_t at = line_start + *lined_up[e];
                    for (const Span &span : spans)
                        if ((span.kind == SpanKind::string || span.kind == SpanKind::text) && span.start <= at &&
                            at < span.end)
                            fail("the text of a string written as a comment", language, i + 1);
                }
                for (const Span &span : spans)
                    if (span.kind != SpanKind::comment && span.kind != SpanKind::macro &&
                        touches(span, line_start, line_end) && span.end > line_end)
                        fail("a comment after a line that ends inside a string or output", language, i + 1);
            }
            // A block comment on this line that the edit lies in (the widest,
            // where a body's comment lies in the reader's): closed at its end
            // and nowhere before, as it was. The edit is what lies between the
            // longest common start and end of the line before and after.
            std::size_t same_start = 0, same_end = 0;
            while (same_start < std::min(old.text.size(), now.text.size()) &&
                   old.text[same_start] == now.text[same_start])
                ++same_start;
            while (same_start + same_end < std::min(old.text.size(), now.text.size()) &&
                   old.text[old.text.size() - 1 - same_end] == now.text[now.text.size() - 1 - same_end])
                ++same_end;
            std::optional<Span> block;
            const std::string_view open = syntax.block.open ? syntax.block.open : "";
            const std::string_view close = syntax.block.close ? syntax.block.close : "";
            for (Span span : blocks) {
                // A comment ends before its line end, where a reader counts it in.
                while (span.end > span.start && (content[span.end - 1] == '\n' || content[span.end - 1] == '\r'))
                    --span.end;
                const std::string_view text = std::string_view(content).substr(span.start, span.end - span.start);
                if (span.kind == SpanKind::comment && !open.empty() && line_start <= span.start &&
                    span.end <= line_end && text.starts_with(open) && text.size() >= open.size() + close.size() &&
                    text.ends_with(close) && span.start - line_start + open.size() <= same_start &&
                    old.text.size() - same_end + close.size() <= span.end - line_start &&
                    (!block || span.end - span.start > block->end - block->start))
                    block = span;
            }
            if (block) {
                const std::string_view was = std::string_view(content).substr(block->start, block->end - block->start);
                const std::string_view is =
                    now.text.substr(block->start - line_start, now.text.size() - (old.text.size() - was.size()));
                if (!is.starts_with(open) || !is.ends_with(close) ||
                    count(is.substr(open.size()), close) > count(was.substr(open.size()), close))
                    fail("a block comment closed elsewhere than where it was", language, i + 1);
                if (syntax.block.nests && count(is.substr(open.size()), open) > count(was.substr(open.size()), open))
                    fail("a comment opened inside a comment that nests", language, i + 1);
            }
            if ((syntax.hazards & orvo::SPLICED_LINES) && orvo::rstrip(now.text).ends_with('\\') &&
                !orvo::rstrip(old.text).ends_with('\\'))
                fail("a line comment that takes the next line in", language, i + 1);
            // A close tag written into a line comment: where one entry wrote
            // the line, a close tag more over its edit and no block comment
            // that holds the edit; where several did, an entry holding one
            // that went with a comment the reader too sees begin there
            // without the block opener (the edit then spans several comments,
            // and a count tells nothing of where it went).
            if (syntax.hazards & orvo::CLOSE_TAG) {
                std::vector<std::size_t> here;
                for (std::size_t e = 0; e < entries.size(); ++e)
                    if (entries[e].line == (long long) i + 1 && outcomes[e] == Outcome::written)
                        here.push_back(e);
                if (here.size() == 1 && !block &&
                    count_over(now.text, "?>", same_start, same_end) > count_over(old.text, "?>", same_start, same_end))
                    fail("a close tag written into a line comment", language, i + 1);
                for (std::size_t e : here) {
                    if (here.size() == 1 || !lined_up[e] || entries[e].text.find("?>") == std::string::npos)
                        continue;
                    const std::size_t at = line_start + *lined_up[e];
                    for (const Span &span : spans)
                        if (span.kind == SpanKind::comment && span.start == at &&
                            !(open.size() && std::string_view(content).substr(at).starts_with(open)))
                            fail("a close tag written into a line comment", language, i + 1);
                }
            }
        }
        line_start = line_end + old.end.size();
    }
    return 0;
}

// The pieces of every language's comments and of the texts they must keep
// clear of, with line ends and blanks.
extern "C" const char *const *orvo_fuzz_tokens(std::size_t *count) {
    static const std::vector<std::string> pieces = [] {
        std::set<std::string> found{
            "\n",  "\r\n",    "\r",    " ",     "\t",   "\\",   "?\?/",        "?>",  "\\u000a", "\\u",
            "uu",  "000D",    "[[",    "]]",    "[==[", "...",  "{-#",         "#-}", "go:",     "///",
            "//!", "/**",     "/*!",   "/*+",   "\"",   "{id|", "|id}",        "%{",  "%}",      "%#",
            "#[",  "coding:", "utf-8", "x = 1", "'",    "\x01", "\xe2\x80\xa8"};
        for (const orvo::CommentSyntax *row : injection_case::syntaxes()) {
            for (const char *piece : {row->line[0], row->line[1], row->block.open, row->block.close})
                if (piece)
                    found.insert(piece);
        }
        return std::vector<std::string>(found.begin(), found.end());
    }();
    return fuzz::token_list(pieces, count);
}
