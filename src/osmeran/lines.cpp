// The line rules of comment injection: each entry of an element put into the
// comment of its line that it names, or after the line's code, or refused
// with its reason; the lines edited, and the content with them.
#include "lines.hpp"
#include "comment_text.hpp"

#include <orvo/text.hpp>

#include <algorithm>

namespace osmeran {

namespace {

// Move the offset `x` of a line across the replacement of its piece
// [from, to) by `length` bytes.
std::size_t moved(std::size_t x, std::size_t from, std::size_t to, std::size_t length) {
    if (x >= to)
        return x - (to - from) + length;
    if (x > from)
        return from + std::min(x - from, length);
    return x;
}

// Replace the piece [from, to) of a line by `text`, moving its spans and the
// comments found on it.
void replace(Injection::State &line, std::size_t from, std::size_t to, std::string_view text) {
    line.text.replace(from, to - from, text);
    for (Injection::Local &span : line.spans) {
        span.start = moved(span.start, from, to, text.size());
        span.end = moved(span.end, from, to, text.size());
    }
    for (Injection::Found &found : line.found) {
        found.start = moved(found.start, from, to, text.size());
        found.group = moved(found.group, from, to, text.size());
        found.end = moved(found.end, from, to, text.size());
    }
    line.edited = true;
}

}  // namespace

Injection::Injection(std::string_view content, std::string_view language, const orvo::CommentSyntax &syntax,
                     std::string_view prefix, std::function<Spans()> read)
    : content_(content), language_(language), prefix_(prefix), syntax_(syntax), read_(std::move(read)) {
    // Lines end with "\n", "\r\n" or "\r"; a last line may lack one. An
    // empty content has no lines.
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t start = at;
        const std::size_t end = start + orvo::next_line(content, at).size();
        lines_.push_back(Line{start, end, at});
    }
}

bool Injection::changed() const {
    return std::any_of(states_.begin(), states_.end(), [](const auto &line) { return line.second.edited; });
}

std::string Injection::result() const {
    std::string out;
    out.reserve(content_.size() + 64 * states_.size());
    std::size_t copied = 0;  // the content is copied up to here
    for (const auto &[index, line] : states_) {
        if (!line.edited)
            continue;
        const Line &place = lines_[index];
        out.append(content_.substr(copied, place.start - copied)).append(line.text);
        if (line.gains_line_end) {
            const Line &first = lines_.front();
            out.append(first.next > first.end ? content_.substr(first.end, first.next - first.end) : "\n");
        }
        copied = place.end;
    }
    out.append(content_.substr(copied));
    return out;
}
std::vector<Outcome> Injection::apply(const std::vector<Entry> &entries) {
    // A file that declares another encoding than UTF-8 on its first two
    // lines is read in that encoding: a text written there stays ASCII.
    for (std::size_t i = 0; i < std::min<std::size_t>(lines_.size(), 2); ++i) {
        std::string_view name = declared_encoding(content_.substr(lines_[i].start, lines_[i].end - lines_[i].start));
        foreign_encoding_ = foreign_encoding_ || (!name.empty() && !is_utf8_name(name));
    }
    // The comments of the content as extraction finds them, one-line ones by
    // line, in extraction order.
    if (const nestrel::Language *patterns = nestrel::patterns_of(language_)) {
        // Extraction reads every line end as "\n"; the offsets in a line stay.
        std::string normalized;
        std::string_view text = content_;
        if (text.find('\r') != std::string_view::npos)
            text = normalized = orvo::normalize_newlines(content_);
        std::vector<std::size_t> newlines;  // where the lines of `text` end
        nestrel::extract(*patterns, text, extracted_, newlines);
        for (const nestrel::Comment &comment : extracted_.items) {
            if (comment.start_line != comment.end_line)
                continue;
            std::size_t begin = comment.start_line == 1 ? 0 : newlines[comment.start_line - 2] + 1;
            found_[comment.start_line - 1].push_back(
                Found{comment.start - begin, comment.group - begin, comment.end - begin, extracted_.text(comment)});
        }
    }
    std::map<long long, std::size_t> counts;  // entries per line
    for (const Entry &entry : entries)
        if (entry.aligned)
            ++counts[entry.line];
    std::map<long long, std::size_t> seen;
    std::vector<Outcome> outcomes;
    outcomes.reserve(entries.size());
    refusals_.clear();
    for (const Entry &entry : entries) {
        std::size_t k = entry.aligned ? seen[entry.line]++ : 0;
        why_ = Refusal::none;
        if (!entry.writable) {
            outcomes.push_back(refuse(Refusal::unencodable));
        } else if (orvo::has_line_break(orvo::strip(entry.text))) {
            outcomes.push_back(Outcome::several_lines);
        } else if (entry.line < 1 || (unsigned long long) entry.line > lines_.size()) {
            outcomes.push_back(refuse(Refusal::no_line));
        } else {
            const std::size_t index = (std::size_t) entry.line - 1;
            auto found = found_.find(index);
            const bool lines_up = entry.aligned && found != found_.end() && counts[entry.line] == found->second.size();
            State &line = state(index);
            if (line.found.empty() && found != found_.end())
                line.found = found->second;
            outcomes.push_back(apply_one(entry, lines_up ? &line.found[k] : nullptr, index));
        }
        refusals_.push_back(outcomes.back() == Outcome::refused ? why_ : Refusal::none);
    }
    return outcomes;
}

Outcome Injection::apply_one(const Entry &entry, const Found *found, std::size_t index) {
    const std::string_view content = orvo::strip(entry.text);
    if (found && content == found->text)
        return Outcome::unchanged;
    if (!read_spans()) {
        // Without a reader nothing is written; a comment that stands as the
        // entry says is still in place.
        for (const Found &any : states_[index].found)
            if (any.text == content)
                return Outcome::unchanged;
        return refuse(Refusal::no_reader);
    }
    State &here = state(index);  // now with its spans
    const std::string &text = here.text;
    std::vector<const Local *> real;  // the comments that open and close on the line
    for (const Local &span : here.spans)
        if (span.kind == SpanKind::comment && span.opens && span.closes)
            real.push_back(&span);

    // The comment the text goes into, or none for a comment of its own.
    const Local *target = nullptr;
    const std::size_t first_prefix = prefix_.empty() ? std::string::npos : text.find(prefix_);
    if (found) {
        for (const Local *comment : real)
            if ((comment->start >= found->start && comment->start < found->end) ||
                (found->start >= comment->start && found->start < comment->end)) {
                target = comment;
                break;
            }
        // A match inside a comment (a prefix in a block comment) names no comment of its own.
        if (target && found->start > target->start)
            return refuse(Refusal::in_comment);
        if (!target && !real.empty())
            return refuse(Refusal::no_place);  // a match inside a string, beside a real comment
        // A match that begins in a string or in output text is a piece of
        // that text, not a comment: it gets none of its own either.
        for (const Local &span : here.spans)
            if (!target && (span.kind == SpanKind::string || span.kind == SpanKind::text) &&
                span.start <= found->start && found->start < span.end)
                return refuse(Refusal::string_text);
    } else if (!real.empty()) {
        for (const Local *comment : real)
            if (first_prefix != std::string::npos && comment->start >= first_prefix) {
                target = comment;
                break;
            }
        if (!target)
            target = real.back();
    }

    std::string opener, closer;
    std::string_view inner;
    if (target) {
        std::string_view whole = std::string_view(text).substr(target->start, target->end - target->start);
        if (!shape_of(syntax_, whole, opener, closer))
            return found || content != orvo::strip(whole) ? refuse(Refusal::no_place) : Outcome::unchanged;
        inner = whole.substr(opener.size(), whole.size() - opener.size() - closer.size());
        if (!found && content == orvo::strip(inner))
            return Outcome::unchanged;
    }

    // Lines the reader could not read, and instructions to tools, stay.
    for (const Local &span : here.spans) {
        if (span.kind == SpanKind::error)
            return refuse(Refusal::unread);
        if (span.kind == SpanKind::directive)
            return refuse(Refusal::instruction);
    }
    if (target) {
        std::string_view whole = std::string_view(text).substr(target->start, target->end - target->start);
        if ((index < 2 && declares_encoding(inner)) ||
            ((syntax_.hazards & orvo::GO_DIRECTIVES) && is_go_directive(whole)))
            return refuse(Refusal::instruction);
    }

    // The text: the content, without what extraction showed of the code
    // before the comment, and without the comment's own opener (unless the
    // comment's text, after its blanks, begins with that opener as well).
    std::string_view written = content;
    if (target) {
        // From where extraction showed the line to the end of the comment's
        // opener (the code before it, a documentation marker).
        std::size_t shown_from = found ? found->group
                                 : first_prefix != std::string::npos && first_prefix <= target->start
                                     ? first_prefix + prefix_.size()
                                     : std::string::npos;
        if (shown_from != std::string::npos && shown_from < target->start + opener.size()) {
            std::string_view shown =
                orvo::strip(std::string_view(text).substr(shown_from, target->start + opener.size() - shown_from));
            if (!shown.empty() && written.starts_with(shown))
                written = orvo::strip(written.substr(shown.size()));
        }
    }
    std::string_view opening = target ? std::string_view(opener) : prefix_;
    if (!opening.empty() && written.starts_with(opening) &&
        !(target && inner.substr(leading_blanks(inner).size()).starts_with(opener)))
        written = orvo::strip(written.substr(opening.size()));
    if (written.empty())
        return Outcome::empty;

    if (target) {
        std::string_view head = leading_blanks(inner);
        std::string_view tail = closer.empty() ? std::string_view() : trailing_blanks(inner.substr(head.size()));
        if (!is_writable(syntax_, opener, head, written, tail, closer) || (index < 2 && declares_encoding(written)))
            return refuse(Refusal::unwritable);
        if (foreign_encoding_ && !is_ascii(written))
            return refuse(Refusal::encoding);
        std::string comment = opener;
        comment.append(head).append(written).append(tail).append(closer);
        std::string_view before = std::string_view(text).substr(target->start, target->end - target->start);
        if ((syntax_.hazards & orvo::DOC_MARKERS) && doc_kind(comment) && doc_kind(comment) != doc_kind(before))
            return refuse(Refusal::unwritable);  // documentation is allowed in fewer places than comments
        std::size_t from = target->start, to = target->end;
        if (closer.empty() && orvo::strip(std::string_view(text).substr(to)).empty())
            to = text.size();  // a line comment ends the line: no blanks after it
        if (orvo::rstrip(std::string_view(text).substr(from, to - from)) == comment)
            return Outcome::unchanged;  // it stands so already: the line keeps its blanks too
        replace(here, from, to, comment);
        return Outcome::written;
    }

    // A comment of its own after the code, where the line ends in code and
    // the prefix opens a comment of the language.
    const bool block = syntax_.block.open && prefix_ == syntax_.block.open;
    if (!block && std::none_of(std::begin(syntax_.line), std::end(syntax_.line),
                               [&](const char *line) { return line && *line && prefix_ == line; }))
        return refuse(Refusal::no_place);
    for (const Local &span : here.spans) {
        if (!span.closes && span.kind == SpanKind::comment && found)
            return refuse(Refusal::in_comment);  // a find in a block comment over several lines
        if (!span.closes || span.kind == SpanKind::recovered)
            return refuse(Refusal::no_place);  // in a string, a block comment, output text, an error
    }
    const std::string_view code = orvo::rstrip(text);
    if (code.ends_with('\\') || ((syntax_.hazards & orvo::CONTINUATION_DOTS) && code.ends_with("...")) ||
        ((syntax_.hazards & orvo::CLOSE_TAG) && code.ends_with("?>")))
        return refuse(Refusal::no_place);  // joined to the next line, or followed by output
    const std::string_view end = block ? std::string_view(syntax_.block.close) : std::string_view();
    if (!is_writable(syntax_, prefix_, " ", written, block ? " " : "", end) ||
        (index < 2 && declares_encoding(written)))
        return refuse(Refusal::unwritable);
    if (foreign_encoding_ && !is_ascii(written))
        return refuse(Refusal::encoding);
    std::string comment = code.empty() ? std::string() : std::string(" ");
    const std::size_t at = code.size() + comment.size();
    comment.append(prefix_).append(" ").append(written);
    if (block)
        comment.append(" ").append(end);
    replace(here, code.size(), text.size(), comment);
    here.spans.push_back(Local{at, here.text.size(), SpanKind::comment, true, true});
    const Line &place = lines_[index];
    if (place.next == place.end)
        here.gains_line_end = true;
    return Outcome::written;
}

}  // namespace osmeran
