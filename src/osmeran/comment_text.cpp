// The comment-text rules of comment injection: the shape of a comment, what
// its text declares, and what a text must keep clear of to stay one comment.
#include "comment_text.hpp"
#include "lines.hpp"

#include <orvo/text.hpp>

#include <algorithm>
#include <cctype>

namespace osmeran {

// Returns a view of the run of spaces and tabs at the start; "\t  x" gives "\t  ", an all-blank
// text comes back whole and an empty one stays empty.
std::string_view leading_blanks(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && is_blank(text[n]))
        ++n;
    return text.substr(0, n);
}

// Returns a view of the blank run at the end; "x \t" gives " \t".
std::string_view trailing_blanks(std::string_view text) {
    std::size_t n = text.size();
    while (n > 0 && is_blank(text[n - 1]))
        --n;
    return text.substr(n);
}

char doc_kind(std::string_view comment) {
    if ((comment.starts_with("///") && !comment.starts_with("////")) || comment.starts_with("//!"))
        return comment[2];
    if ((comment.starts_with("/**") && !comment.starts_with("/**/") && !comment.starts_with("/***")) ||
        comment.starts_with("/*!"))
        return comment[2];
    return 0;
}

// The forms are tried in order: long brackets where the syntax has them, the block opener, then
// each line opener in turn. The first opener that matches wins. A block form is false when the
// text is too short to hold opener and closer or does not end with the closer.
bool shape_of(const orvo::CommentSyntax &syntax, std::string_view text, std::string &opener, std::string &closer) {
    if (syntax.hazards & orvo::LONG_BRACKETS) {
        // "--[", any number of "=", "[": closed by "]", as many "=", "]".
        if (text.starts_with("--[")) {
            // Example: "--[==[x]==]" stops `level` at 5, the '['. The opener is then "--[==[", and
            // the closer, 4 characters long, becomes "]==]". "--[[" gives "--[[" and "]]".
            std::size_t level = 3;
            while (level < text.size() && text[level] == '=')
                ++level;
            // When "--[" is not followed by '='s and '[', the text falls through to the other
            // forms, where "--" may still match as a line opener.
            if (level < text.size() && text[level] == '[') {
                opener = std::string(text.substr(0, level + 1));
                closer.assign(level - 1, '=');
                closer.front() = closer.back() = ']';
                return text.size() >= opener.size() + closer.size() && text.ends_with(closer);
            }
        }
    }
    const orvo::BlockSyntax &block = syntax.block;
    // `block.open` is null in a syntax without block comments.
    if (block.open && text.starts_with(block.open)) {
        opener = block.open;
        closer = block.close;
        return text.size() >= opener.size() + closer.size() && text.ends_with(closer);
    }
    // Null slots in `syntax.line` are skipped.
    for (const char *line : syntax.line)
        if (line && text.starts_with(line)) {
            opener = line;
            closer.clear();
            return true;
        }
    return false;
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Valid only for a hex digit: `c | 0x20` turns 'A'–'F' into 'a'–'f' before the subtraction.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// `text` with Java's Unicode escapes read: "\", one or more "u", four hex
// digits. A backslash after an odd run of backslashes starts none, and one
// that an escape yields starts none either.
std::string java_unescaped(std::string_view text) {
    std::string out;
    bool escaped = false;  // the previous character is a backslash that escapes this one
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && !escaped) {
            std::size_t digits = i + 1;
            while (digits < text.size() && text[digits] == 'u')
                ++digits;
            if (digits > i + 1 && digits + 4 <= text.size() && is_hex(text[digits]) && is_hex(text[digits + 1]) &&
                is_hex(text[digits + 2]) && is_hex(text[digits + 3])) {
                unsigned code = 0;
                for (std::size_t k = 0; k < 4; ++k)
                    code = code * 16 + (unsigned) hex_value(text[digits + k]);
                // Only what matters to a comment needs to be exact: ASCII.
                out.push_back(code < 0x80 ? (char) code : '?');
                // `i` is moved to the last hex digit; the loop's increment steps past it.
                i = digits + 3;
                escaped = false;
                continue;
            }
        }
        escaped = text[i] == '\\' && !escaped;
        out.push_back(text[i]);
    }
    return out;
}

bool is_name_char(char c) {
    // Bytes of 0x80 and above count as name characters, so a UTF-8 name is kept whole.
    return std::isalnum((unsigned char) c) || c == '-' || c == '_' || c == '.' || (unsigned char) c >= 0x80;
}

// Used by is_writable: when the dashes right after the opener run into one of these, the text is
// refused.
constexpr std::string_view SYMBOLS = "!#$%&*+./<=>?@\\^|~:";

}  // namespace

// Each occurrence of "coding" is tried in turn, including the one inside "encoding". "-*- coding:
// utf-8 -*-" gives "utf-8". An occurrence not followed by ':' or '=', or with no name after the
// blanks, is passed over, and the search resumes one character further.
std::string_view declared_encoding(std::string_view text) {
    for (std::size_t at = text.find("coding"); at != std::string_view::npos; at = text.find("coding", at + 1)) {
        std::size_t i = at + 6;
        if (i >= text.size() || (text[i] != ':' && text[i] != '='))
            continue;
        for (++i; i < text.size() && is_blank(text[i]);)
            ++i;
        std::size_t end = i;
        while (end < text.size() && is_name_char(text[end]))
            ++end;
        if (end > i)
            return text.substr(i, end - i);
    }
    return {};
}

// The name is lower-cased and '_' becomes '-' before the comparison. "UTF_8" becomes "utf-8", and
// "utf-8-sig" passes through the "utf-8-" prefix.
bool is_utf8_name(std::string_view name) {
    std::string normal;
    for (char c : name)
        normal.push_back(c == '_' ? '-' : (char) std::tolower((unsigned char) c));
    return normal == "utf-8" || normal == "utf8" || normal.starts_with("utf-8-") || normal.starts_with("utf8-");
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char) c < 0x80; });
}

bool is_go_directive(std::string_view comment) {
    // The prefixes must match exactly; "// go:generate" with a space is not a directive.
    return comment.starts_with("//go:") || comment.starts_with("// +build") || comment.starts_with("//line ") ||
           comment.starts_with("//export ") || comment.starts_with("//extern ");
}

// The comment is tested whole against each hazard its syntax declares, and the first one found
// refuses it. Control characters other than tab, and DEL, are refused before anything else.
bool is_writable(const orvo::CommentSyntax &syntax, std::string_view opener, std::string_view head,
                 std::string_view text, std::string_view tail, std::string_view closer) {
    for (char c : text)
        if (((unsigned char) c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    if (orvo::has_line_break(text))
        return false;
    std::string whole = std::string(opener).append(head).append(text).append(tail).append(closer);
    std::string read = whole;  // as the language reads it
    if (syntax.hazards & orvo::UNICODE_ESCAPES) {
        std::string unescaped = java_unescaped(text);
        if (unescaped.find_first_of("\r\n") != std::string::npos)
            return false;
        read = std::string(opener).append(head).append(unescaped).append(tail).append(closer);
    }
    if (closer.empty()) {
        std::string_view rest = std::string_view(read).substr(opener.size());
        if ((syntax.hazards & orvo::SPLICED_LINES) &&
            (read.ends_with('\\') || read.ends_with("?\?/") || rest.find("\\\r") != std::string_view::npos))
            return false;
        // Where "?>" closes the code, it does so even inside a line comment.
        if ((syntax.hazards & orvo::CLOSE_TAG) && rest.find("?>") != std::string_view::npos)
            return false;
        const char *block = syntax.block.open;
        if (block && std::string_view(block).starts_with(opener) && read.starts_with(block))
            return false;  // "#" + "=x" would open a block comment
        // A "[" followed by '='s and "[" right after the opener would start a long comment running
        // past this line.
        if ((syntax.hazards & orvo::LONG_BRACKETS) && rest.starts_with('[')) {
            std::size_t i = 1;
            while (i < rest.size() && rest[i] == '=')
                ++i;
            if (i < rest.size() && rest[i] == '[')
                return false;
        }
        // Checked only when the text directly follows the opener. With opener "--" and text "->
        // x", the dashes are skipped, '>' is in SYMBOLS, and the text is refused.
        if ((syntax.hazards & orvo::DASH_OPERATORS) && head.empty()) {
            std::size_t i = 0;
            while (i < rest.size() && rest[i] == '-')
                ++i;
            if (i < rest.size() && SYMBOLS.find(rest[i]) != std::string_view::npos)
                return false;
        }
        // `read` is the whole comment, so an empty head with the text "go:generate" would form
        // "//go:generate".
        if ((syntax.hazards & orvo::GO_DIRECTIVES) && is_go_directive(read))
            return false;
        if ((syntax.hazards & orvo::HASH_ATTRIBUTES) && opener == "#" && rest.starts_with('['))
            return false;  // "#[" opens an attribute
        if ((syntax.hazards & orvo::BLOCK_MARKS) &&
            (rest.starts_with('#') || orvo::strip(rest) == "{" || orvo::strip(rest) == "}"))
            return false;  // a pragma, or a line that opens or closes a block comment
        return true;
    }
    // A block comment: closed by its closer at its end and nowhere before,
    // and, where comments nest, opening nothing inside.
    if (read.find(closer, opener.size()) != read.size() - closer.size())
        return false;
    // In nesting comments an inner opener would need its own closer.
    if (syntax.block.nests && read.find(opener, opener.size()) != std::string::npos)
        return false;
    if ((syntax.hazards & orvo::BRACE_PRAGMAS) && read.starts_with("{-#"))
        return false;
    if ((syntax.hazards & orvo::BLOCK_HINTS) && (read.starts_with("/*+") || read.starts_with("/*!")))
        return false;
    if (syntax.hazards & orvo::QUOTES_IN_BLOCKS) {
        // Strings are read inside these comments: '"' and "{id|" open one.
        if (read.find('"') != std::string::npos)
            return false;
        // A '{' followed by lower-case letters or '_' (none at all included) and then '|' opens a
        // string. "{foo|" and "{|" are refused, while "{Foo|" passes because the capital stops the
        // scan.
        for (std::size_t brace = read.find('{'); brace != std::string::npos; brace = read.find('{', brace + 1)) {
            std::size_t i = brace + 1;
            while (i < read.size() && ((read[i] >= 'a' && read[i] <= 'z') || read[i] == '_'))
                ++i;
            if (i < read.size() && read[i] == '|')
                return false;
        }
    }
    return true;
}

}  // namespace osmeran
