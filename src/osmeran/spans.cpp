// The span bookkeeping of comment injection: the spans a reader gives made
// into those the line rules go by (a C macro's body read as the preprocessor
// reads it, consecutive line comments one per line, comments that seem to lie
// in one another trusted neither), and the spans that touch each line.
#include "comment_text.hpp"
#include "lines.hpp"

#include <orvo/text.hpp>

#include <algorithm>
#include <stdexcept>

namespace osmeran {

std::vector<std::pair<std::size_t, std::size_t>>
macro_comments(std::string_view content, std::size_t from, std::size_t to,
               std::vector<std::pair<std::size_t, std::size_t>> *literals) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    auto line_end = [&](std::size_t i) {  // the end of the line at `i`, lines joined by "\"
        for (;; ++i) {
            if (i >= to)
                return to;
            if (content[i] == '\\' && i + 1 < to && (content[i + 1] == '\n' || content[i + 1] == '\r')) {
                i += content[i + 1] == '\r' && i + 2 < to && content[i + 2] == '\n' ? 2 : 1;
                continue;
            }
            if (content[i] == '\n' || content[i] == '\r')
                return i;
        }
    };
    for (std::size_t i = from; i < to;) {
        const char c = content[i];
        if (c == '/' && i + 1 < to && content[i + 1] == '/') {
            std::size_t end = line_end(i);
            found.emplace_back(i, end);
            i = end;
        } else if (c == '/' && i + 1 < to && content[i + 1] == '*') {
            std::size_t close = content.substr(0, to).find("*/", i + 2);
            std::size_t end = close == std::string_view::npos ? to : close + 2;
            found.emplace_back(i, end);
            i = end;
        } else if (c == '"' || c == '\'') {
            const std::size_t start = i;
            for (++i; i < to && content[i] != c && content[i] != '\n' && content[i] != '\r'; ++i)
                if (content[i] == '\\')
                    ++i;
            if (literals)  // closed by its quote, or ended by its line
                literals->emplace_back(start, std::min(i < to && content[i] == c ? i + 1 : i, to));
            ++i;
        } else {
            ++i;
        }
    }
    return found;
}

bool Injection::read_spans() {
    if (spans_read_)
        return spans_.has_value();
    spans_read_ = true;
    spans_ = read_();
    if (!spans_)
        return false;
    std::vector<Span> &spans = *spans_;
    if (!std::is_sorted(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; }))
        throw std::invalid_argument("the spans of a reader must come sorted by start");
    std::vector<Span> macros;
    std::vector<std::size_t> comments;  // indices into `spans`
    for (std::size_t i = 0; i < spans.size(); ++i) {
        Span &span = spans[i];
        span.end = std::min(std::max(span.end, span.start), content_.size());
        span.start = std::min(span.start, span.end);
        // A comment ends before its line end, where a reader counts it in.
        while (span.kind == SpanKind::comment && span.end > span.start &&
               (content_[span.end - 1] == '\n' || content_[span.end - 1] == '\r'))
            --span.end;
        if (span.kind == SpanKind::macro)
            macros.push_back(span);
        if (span.kind == SpanKind::comment)
            comments.push_back(i);
    }
    // In a C macro's body a comment is what the preprocessor reads as one;
    // one that the reader sees elsewhere is a line it did not understand.
    // The macros, the reader's comments and those of each body go by their
    // starts (as the reader gives them), side by side.
    std::vector<Span> left;                                     // the comments the reader left in a body
    auto next = comments.begin();                               // the first that does not begin before the macro
    std::vector<std::pair<std::size_t, std::size_t>> literals;  // the strings of the bodies
    for (const Span &macro : macros) {
        auto lexed = macro_comments(content_, macro.start, macro.end, &literals);
        auto unmet = lexed.begin();
        while (next != comments.end() && spans[*next].start < macro.start)
            ++next;
        for (auto at = next; at != comments.end() && spans[*at].start <= macro.end; ++at) {
            Span &span = spans[*at];
            if (span.kind != SpanKind::comment || span.end > macro.end)
                continue;
            for (; unmet != lexed.end() && unmet->first < span.start; ++unmet)
                left.push_back(Span{unmet->first, unmet->second, SpanKind::comment});
            if (unmet != lexed.end() && *unmet == std::make_pair(span.start, span.end))
                ++unmet;
            else
                span.kind = SpanKind::error;
        }
        for (; unmet != lexed.end(); ++unmet)
            left.push_back(Span{unmet->first, unmet->second, SpanKind::comment});
    }
    spans.insert(spans.end(), left.begin(), left.end());
    for (const auto &[start, end] : literals)
        spans.push_back(Span{start, end, SpanKind::string});
    std::erase_if(spans, [](const Span &span) { return span.kind == SpanKind::macro; });
    // Some readers give consecutive line comments as one: one per line.
    if (!(syntax_.hazards & orvo::SPLICED_LINES)) {
        std::vector<Span> pieces;
        for (Span &span : spans) {
            std::string_view text = content_.substr(span.start, span.end - span.start);
            std::string opener, closer;
            if (span.kind != SpanKind::comment || text.find_first_of("\r\n") == std::string_view::npos ||
                !shape_of(syntax_, text, opener, closer) || !closer.empty())
                continue;
            for (std::size_t at = span.start; at < span.end;) {
                std::size_t start = at;
                const std::size_t end = start + orvo::next_line(content_.substr(0, span.end), at).size();
                while (start < end && is_blank(content_[start]))
                    ++start;
                std::string_view piece = content_.substr(start, end - start);
                if (!piece.empty()) {
                    bool comment = shape_of(syntax_, piece, opener, closer) && closer.empty();
                    pieces.push_back(Span{start, end, comment ? SpanKind::comment : SpanKind::error});
                }
            }
            span.kind = SpanKind::macro;  // dropped below
        }
        std::erase_if(spans, [](const Span &span) { return span.kind == SpanKind::macro; });
        spans.insert(spans.end(), pieces.begin(), pieces.end());
    }
    // The spans found here (a body's comments and strings, the pieces of a
    // comment over lines) go in among the reader's, by their starts.
    std::stable_sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    // Comments never lie in one another: where they seem to (a body's
    // comment in one the reader saw outside the body), neither is trusted.
    Span *widest = nullptr;  // the comment that reaches furthest so far
    for (Span &span : spans) {
        if (span.kind != SpanKind::comment)
            continue;
        if (widest && span.start < widest->end)
            span.kind = widest->kind = SpanKind::error;
        if (!widest || span.end > widest->end)
            widest = &span;
    }
    std::size_t reach = 0;
    for (const Span &span : spans)
        reach_.push_back(reach = std::max(reach, span.end));
    return true;
}

Injection::State &Injection::state(std::size_t index) {
    const Line &place = lines_[index];
    auto [at, added] = states_.try_emplace(index);
    State &line = at->second;
    if (added)
        line.text = content_.substr(place.start, place.end - place.start);
    if (!line.spans_known && spans_) {
        line.spans_known = true;
        // The spans that touch the line: those that begin before its end
        // (found by their starts) and reach past its start.
        const std::vector<Span> &spans = *spans_;
        auto past = std::upper_bound(spans.begin(), spans.end(), place.end,
                                     [](std::size_t at, const Span &span) { return at < span.start; });
        for (std::size_t i = (std::size_t)(past - spans.begin()); i-- > 0 && reach_[i] >= place.start;) {
            const Span &span = spans[i];
            bool touches = span.start == span.end ? span.start >= place.start : span.end > place.start;
            if (!touches)
                continue;
            std::size_t start = std::max(span.start, place.start) - place.start;
            std::size_t end = std::min(span.end, place.end) - place.start;
            line.spans.push_back(Local{start, end, span.kind, span.start >= place.start, span.end <= place.end});
        }
        std::sort(line.spans.begin(), line.spans.end(), [](const Local &a, const Local &b) {
            return a.start < b.start || (a.start == b.start && a.end > b.end);
        });
    }
    return line;
}

}  // namespace osmeran
