// Comment injection's outcome for each entry of one file, with why each
// refused entry was refused, as osmeran's engine and readers give them.
#include "bindings.hpp"

#include "osmeran/bindings.hpp"

#include <orvo/languages.hpp>

namespace orvo_testing {

using namespace nb::literals;

namespace {

// Maps each outcome to the text the Python tests compare. The trailing "" answers a value outside
// the listed enumerators.
const char *outcome_name(osmeran::Outcome outcome) {
    switch (outcome) {
    case osmeran::Outcome::unchanged:
        return "unchanged";
    case osmeran::Outcome::written:
        return "written";
    case osmeran::Outcome::refused:
        return "refused";
    case osmeran::Outcome::empty:
        return "empty";
    case osmeran::Outcome::several_lines:
        return "several lines";
    }
    return "";
}

// `Refusal::none` maps to "", so an entry that was not refused is paired with an empty reason.
const char *refusal_name(osmeran::Refusal why) {
    switch (why) {
    case osmeran::Refusal::none:
        return "";
    case osmeran::Refusal::no_line:
        return "no such line";
    case osmeran::Refusal::no_reader:
        return "no reader";
    case osmeran::Refusal::unread:
        return "unread line";
    case osmeran::Refusal::instruction:
        return "instruction";
    case osmeran::Refusal::string_text:
        return "text of a string";
    case osmeran::Refusal::in_comment:
        return "text inside a comment";
    case osmeran::Refusal::no_place:
        return "no place";
    case osmeran::Refusal::unwritable:
        return "unwritable text";
    case osmeran::Refusal::encoding:
        return "not in the file's encoding";
    case osmeran::Refusal::unencodable:
        return "no UTF-8 form";
    }
    return "";
}

// The entries (line, text) applied to `content` as osmeran applies the
// entries of one element: (outcome, why it was refused or "") for each.
nb::list injection_outcomes(nb::handle content, nb::handle path, nb::handle language, nb::handle prefix,
                            nb::handle entries) {
    // Content must be bytes and is copied with its explicit size, so embedded NUL bytes are kept.
    if (!PyBytes_Check(content.ptr()))
        orvo::raise(PyExc_TypeError, "content must be bytes");
    std::string text(PyBytes_AsString(content.ptr()), (std::size_t) PyBytes_Size(content.ptr()));
    std::string name = orvo::arg_str(path, "path");
    std::string language_name = orvo::arg_str(language, "language");
    std::string opener = orvo::arg_str(prefix, "prefix");
    // `comment_syntax` yields null for a language it does not know. Both that case and content
    // that is not UTF-8 raise ValueError before any entry is read.
    const orvo::CommentSyntax *syntax = orvo::comment_syntax(language_name);
    if (!syntax || !orvo::is_valid_utf8(text))
        orvo::raise(PyExc_ValueError, "a language with a comment syntax and UTF-8 content are needed");
    std::vector<std::string> texts;
    std::vector<long long> lines;
    // Each entry is indexed as [0] and [1]. The line passes `arg_int` and is then clamped to 64
    // bits, so 2**80 becomes `LLONG_MAX` instead of raising OverflowError.
    orvo::for_each_item(orvo::arg_list(entries, "entries"), [&](nb::handle entry) {
        lines.push_back(orvo::clamp_int64(orvo::arg_int(entry[0], "line")));
        texts.push_back(orvo::arg_str(entry[1], "text"));
    });
    std::vector<osmeran::Entry> applied;
    // The third field records whether each text is valid UTF-8, so texts that are not still reach
    // the engine, which decides their outcome.
    for (std::size_t i = 0; i < texts.size(); ++i)
        applied.push_back(osmeran::Entry{lines[i], texts[i], orvo::is_valid_utf8(texts[i])});
    const std::string suffix = orvo::lower_suffix(name);
    osmeran::Readers readers;
    // Reading is deferred behind a lambda so the readers run only when the injection asks. It
    // captures `readers`, `language_name`, `suffix` and `text` by reference, and all of them live
    // until this function returns.
    osmeran::Injection injection(text, language_name, *syntax, opener,
                                 [&] { return readers.read(language_name, suffix, text); });
    std::vector<osmeran::Outcome> outcomes = injection.apply(applied);
    nb::list out;
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        out.append(nb::make_tuple(outcome_name(outcomes[i]), refusal_name(injection.refusals()[i])));
    return out;
}

}  // namespace

// `.none()` on every argument lets None through nanobind's binding, so the `arg_*` checks report a
// TypeError naming the argument.
void register_injection(nb::module_ &m) {
    m.def("injection_outcomes", &injection_outcomes,
          nb::sig("def injection_outcomes(content: bytes, path: str, language: str, prefix: str, "
                  "entries: list[tuple[int, str]]) -> list[tuple[str, str]]"),
          "content"_a.none(), "path"_a.none(), "language"_a.none(), "prefix"_a.none(), "entries"_a.none(),
          "The entries (line, text) of one file applied as comment injection applies them: (outcome, why it "
          "was refused) for each.");
}

}  // namespace orvo_testing
