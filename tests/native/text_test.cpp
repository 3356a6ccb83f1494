// The core's text rules.
#include "check.hpp"

#include "orvo/text.hpp"

#include <string>

using namespace std::string_literals;

TEST(decoding_drops_what_is_not_utf8_as_python_ignores_it) {
    CHECK_EQ(orvo::decode_utf8_lossy("a\xff" "b\xe2\x82" "c"), "abc"s);
    CHECK_EQ(orvo::decode_utf8_lossy("\xed\xa0\x80x"), "x"s);  // a surrogate is not valid
    CHECK_EQ(orvo::decode_utf8_lossy("\xf4\x8f\xbf\xbf"), "\xf4\x8f\xbf\xbf"s);  // U+10FFFF is
    CHECK(!orvo::is_valid_utf8("\xf4\x90\x80\x80"));                             // one past it is not
    CHECK(!orvo::is_valid_utf8("\xc0\xaf"));                                     // nor an overlong form
}

TEST(the_maximal_invalid_prefix_is_where_python_ends_the_error) {
    std::size_t bad = 0;
    CHECK_EQ(orvo::valid_sequence_length("\xe2\x82x", 0, bad), 0u);
    CHECK_EQ(bad, 2u);
    CHECK_EQ(orvo::valid_sequence_length("\xe2\x82\xac", 0, bad), 3u);
}

TEST(line_ends_and_white_space_are_pythons) {
    CHECK_EQ(orvo::normalize_newlines("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n"s);
    CHECK_EQ(std::string(orvo::strip("\x1c \t\xc2\x85x y\xe2\x80\xa8")), "x y"s);
    CHECK(orvo::has_line_break("a\xe2\x80\xa9"));
    CHECK(!orvo::has_line_break("a\xc2\xa0"));  // no-break space is space, not a break
    CHECK_EQ(orvo::code_points("\xf0\x9f\x98\x80x"), 2u);
    CHECK_EQ(std::string(orvo::first_code_points("\xc3\xa9\xc3\xa9\xc3\xa9", 2)), "\xc3\xa9\xc3\xa9"s);
}

namespace {

// The lines `next_line` gives of a text, each with the offset the next one
// starts at: "line@next|...".
std::string lines_of(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view line = orvo::next_line(text, at);
        out.append(line).append("@").append(std::to_string(at)).append("|");
    }
    return out;
}

}  // namespace

TEST(lines_end_at_each_of_the_three_line_ends_and_a_last_line_may_lack_one) {
    CHECK_EQ(lines_of(""), ""s);
    CHECK_EQ(lines_of("a"), "a@1|"s);
    CHECK_EQ(lines_of("a\nb\r\nc\rd"), "a@2|b@5|c@7|d@8|"s);
    // "\r\n" is one line end, "\n\r" two; a line end at the very end ends the last line.
    CHECK_EQ(lines_of("\r\n\n\r\r"), "@2|@3|@4|@5|"s);
    CHECK_EQ(lines_of("x\r"), "x@2|"s);
    // A text cut short after "\r" (a span's end) ends the line there.
    CHECK_EQ(lines_of(std::string_view("a\r\nb").substr(0, 2)), "a@2|"s);
    CHECK_EQ(lines_of("\v\f\xc2\x85"), "\v\f\xc2\x85@4|"s);  // the other breaks of Python's are no line ends here
}
