// The answer file's name and content.
#include "answer_file.hpp"
#include "prompts.hpp"

#include <orvo/files.hpp>
#include <orvo/text.hpp>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlin {

namespace {

// Builds answer-file names and text, and picks the name an answer is saved under.
// `free_answer_name` tries the wanted name, then name-1.md, name-2.md and so on, asking `found_at`
// about each one without following links. `found_at` reports nothing, an earlier answer file (a
// regular file whose bytes begin with `answer_opening`) or something else. The first name that is
// not something else wins, together with the stat of the earlier file when there is one.
// `cleaned_filename`, `is_plain_name` and `is_usable_name` screen a model-proposed name before any
// of this.
enum class Found { nothing, earlier_answer, other };

// What is at `name` in the directory open at `directory`: nothing (or
// nothing that can be tested), an earlier answer file, which may be replaced
// (`info` then describes it), or something else, which may not. The test is
// made on the open file.
Found found_at(int directory, const std::string &name, struct stat &info) {
    // Any fstatat failure, whatever its errno, counts as free, and writing to the name later
    // reports the failure.
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return Found::nothing;
    if (!S_ISREG(info.st_mode))
        return Found::other;
    // The entry may have been swapped since the fstatat, so O_NOFOLLOW and O_NONBLOCK keep a new
    // link or FIFO from being followed or blocking.
    const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return Found::other;
    char head[answer_opening.size()];
    std::size_t got = 0;
    // Reads until the opening's length is reached, retrying on EINTR and stopping at end of file
    // or on an error.
    while (got < sizeof head) {
        const ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // Re-checks the opened file itself; this fstat overwrites `info`, so `found` describes the
    // file whose head was read.
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return regular && std::string_view(head, got) == answer_opening ? Found::earlier_answer : Found::other;
}

}  // namespace

std::string cleaned_filename(std::string_view proposal) {
    std::string name(without_fences(proposal));
    if (!name.ends_with(".md"))
        name.append(".md");
    return name;
}

bool is_plain_name(std::string_view name) {
    return name.find_first_of("/\\") == std::string_view::npos && !orvo::has_line_break(name);
}

bool is_usable_name(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.front() == '-')
        return false;
    std::size_t length = 0;
    for (std::size_t at = 0; at < name.size();) {
        const char32_t c = orvo::next_code_point(name, at);
        // Lengths count code points, so a name of 101 code points fails on its 101st, even when it
        // has fewer bytes.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '`' || ++length > max_proposed_name_length)
            return false;
    }
    return true;
}

std::string numbered_name(std::string_view name, std::size_t number) {
    // "notes.md" with 2 gives "notes-2.md", and "notes" with 2 gives the same.
    std::string_view stem = name.ends_with(".md") ? name.substr(0, name.size() - 3) : name;
    return std::string(stem) + "-" + std::to_string(number) + ".md";
}

std::string answer_file_text(std::string_view answer) {
    std::string text(answer_opening);
    text.append(answer).push_back('\n');
    return text;
}

AnswerName free_answer_name(int directory, const std::string &name) {
    AnswerName chosen{name};
    for (std::size_t number = 1;; ++number) {
        const Found found = found_at(directory, chosen.name, chosen.found);
        if (found != Found::other) {
            chosen.earlier = found == Found::earlier_answer;
            return chosen;
        }
        // Numbers always start from the original name: ai-answer.md, then ai-answer-1.md, then
        // ai-answer-2.md, never ai-answer-1-2.md.
        chosen.name = numbered_name(name, number);
    }
}

}  // namespace quorlin
