// The comment-text rules of comment injection, shared by the engine's files:
// the shape of a comment (its opener and closer), what its text declares
// (documentation, an encoding, an instruction to Go's tools), and the blanks
// around it. `is_writable`, the rule of what a text must keep clear of, is
// declared in lines.hpp.
#pragma once

#include <orvo/languages.hpp>

#include <string>
#include <string_view>

namespace osmeran {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view leading_blanks(std::string_view text);
std::string_view trailing_blanks(std::string_view text);

// What kind of comment `comment` is where "///", "//!", "/**" and "/*!"
// make documentation ("////", "/***" and "/**/" do not): 0 plain, else the
// marker's third character.
char doc_kind(std::string_view comment);

// The opener and closer of the comment `text` (a whole comment, as the
// reader reports it) in `syntax`, or false when it has none of its forms.
bool shape_of(const orvo::CommentSyntax &syntax, std::string_view text, std::string &opener, std::string &closer);

// The encoding that a comment's text declares for the file, as Python and
// Ruby read the first two lines: "coding", ":" or "=", blanks, a name; ""
// where it declares none.
std::string_view declared_encoding(std::string_view text);
inline bool declares_encoding(std::string_view text) { return !declared_encoding(text).empty(); }

// Whether an encoding's name is UTF-8 by the names Python and Ruby give it
// ("utf-8", "UTF8", "utf_8", "utf-8-unix", ...).
bool is_utf8_name(std::string_view name);

bool is_ascii(std::string_view text);

// Whether a whole line comment is an instruction to Go's tools.
bool is_go_directive(std::string_view comment);

}  // namespace osmeran
