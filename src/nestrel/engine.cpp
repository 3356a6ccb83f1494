#include "engine.hpp"

#include <orvo/files.hpp>
#include <orvo/hash.hpp>
#include <orvo/languages.hpp>
#include <orvo/text.hpp>
#include <orvo/walk.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>

namespace nestrel {

namespace {

struct Tables {
    std::unordered_map<std::string_view, Language> languages;  // of the languages that have patterns

    Tables() {
        for (const orvo::LanguageRow &row : orvo::LANGUAGE_ROWS) {
            if (!row.has_patterns())
                continue;
            Language language{row.language, {}, {}};
            for (const char *text : row.single)
                if (text)
                    language.single.push_back(Pattern::compile(text));
            for (const char *text : row.multi)
                if (text)
                    language.multi.push_back(Pattern::compile(text));
            languages.emplace(row.language, std::move(language));
        }
    }
};

const Tables &tables() {
    static const Tables instance;
    return instance;
}

}  // namespace

const Language *patterns_of(std::string_view language) {
    auto found = tables().languages.find(language);
    return found == tables().languages.end() ? nullptr : &found->second;
}

std::string normalize_path(std::string_view path) {
    std::string out;
    if (path.size() >= 2 && path[0] == '/' && path[1] == '/' && (path.size() == 2 || path[2] != '/'))
        out = "//";
    else if (!path.empty() && path[0] == '/')
        out = "/";
    std::size_t root = out.size();
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos)
            slash = path.size();
        std::string_view part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") {
            if (out.size() > root)
                out.push_back('/');
            out.append(part);
        }
        at = slash + 1;
    }
    return out.empty() ? std::string(".") : out;
}

const char *language_of_path(std::string_view path) {
    const orvo::SuffixEntry entry = orvo::find_suffix(orvo::lower_suffix(path));
    return entry.row ? entry.row->language : nullptr;
}

std::optional<std::string_view> relative_to(std::string_view path, std::string_view base) {
    if (path.empty() || path[0] != '/' || base.empty() || base[0] != '/')
        return std::nullopt;
    if (base == "/") {
        if (path.size() > 1 && path[1] == '/')
            return std::nullopt;  // the root "//" is another root
        return path.size() == 1 ? std::string_view(".") : path.substr(1);
    }
    if (path.substr(0, base.size()) != base)
        return std::nullopt;
    if (path.size() == base.size())
        return std::string_view(".");
    if (path[base.size()] != '/')
        return std::nullopt;
    return path.substr(base.size() + 1);
}

namespace {

// Whether one of the "/"-separated components of `path` is `name`.
bool has_component(std::string_view path, std::string_view name) {
    for (std::size_t at = path.find(name); at != std::string_view::npos; at = path.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        if ((at == 0 || path[at - 1] == '/') && (end == path.size() || path[end] == '/'))
            return true;
    }
    return false;
}

}  // namespace

bool is_ignored(std::string_view relative, const std::vector<std::string> &patterns) {
    std::string text(relative);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string_view rel = text;
    for (const std::string &pattern : patterns) {
        std::string_view p = pattern;
        if (!p.empty() && p.back() == '/') {
            std::string_view bare = p.substr(0, p.find_last_not_of('/') + 1);
            if (rel.substr(0, p.size()) == p || rel == bare)
                return true;
        } else if (p.find('/') != std::string_view::npos) {
            if (rel == p || (rel.size() > p.size() && rel.substr(0, p.size()) == p && rel[p.size()] == '/'))
                return true;
        } else if (has_component(rel, p)) {
            return true;
        }
    }
    return false;
}

const Language *patterns_for(std::string_view path, std::string_view cwd, const std::vector<std::string> &ignore,
                             std::optional<std::string_view> &relative) {
    const char *language = language_of_path(path);
    const Language *patterns = language ? patterns_of(language) : nullptr;
    relative = relative_to(path, cwd);
    if (!patterns || (relative && is_ignored(*relative, ignore)))
        return nullptr;
    return patterns;
}

std::vector<std::string> parse_ignore_file(std::string_view bytes) {
    std::vector<std::string> patterns;
    for (std::size_t at = 0; at < bytes.size();) {
        std::string_view line = orvo::next_line(bytes, at);
        if (!orvo::is_valid_utf8(line))
            break;  // the reading ends at an undecodable line
        std::string_view stripped = orvo::strip(line);
        if (!stripped.empty() && stripped[0] != '#')
            patterns.emplace_back(stripped);
    }
    return patterns;
}

namespace {

void add(Comments &out, std::size_t start_line, std::size_t end_line, std::string_view content, const Match &m) {
    std::string_view text = orvo::strip(content.substr(m.group_start, m.group_end - m.group_start));
    if (text.empty())
        return;
    out.items.push_back(Comment{start_line, end_line, out.texts.size(), text.size(), m.start, m.group_start, m.end});
    out.texts.append(text);
}

// Line numbers of positions that only grow: the number of line breaks before
// a position, plus one, found by walking the list of line-break positions.
class LineCounter {
public:
    explicit LineCounter(const std::vector<std::size_t> &newlines) : newlines_(newlines) {}
    std::size_t line_at(std::size_t position) {
        while (next_ < newlines_.size() && newlines_[next_] < position)
            ++next_;
        return next_ + 1;
    }

private:
    const std::vector<std::size_t> &newlines_;
    std::size_t next_ = 0;
};

void index_newlines(std::string_view content, std::vector<std::size_t> &newlines) {
    newlines.clear();
    newlines.reserve(content.size() / 32);
    const char *data = content.data();
    std::size_t size = content.size(), i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a bit mask of the bytes that are "\n".
    const __m128i breaks = _mm_set1_epi8('\n');
    for (; i + 16 <= size; i += 16) {
        __m128i block = _mm_loadu_si128((const __m128i *) (data + i));
        unsigned found = (unsigned) _mm_movemask_epi8(_mm_cmpeq_epi8(block, breaks));
        while (found) {
            newlines.push_back(i + (std::size_t) __builtin_ctz(found));
            found &= found - 1;
        }
    }
#else
    // Eight bytes at a time: an exact mask of the bytes that are "\n".
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full, breaks = 0x0A0A0A0A0A0A0A0Aull;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        std::uint64_t x = word ^ breaks;
        std::uint64_t found = ~(((x & low7) + low7) | x | low7);
        while (found) {
            newlines.push_back(i + (std::size_t) (__builtin_ctzll(found) >> 3));
            found &= found - 1;
        }
    }
#endif
    for (; i < size; ++i)
        if (data[i] == '\n')
            newlines.push_back(i);
}

}  // namespace

void extract(const Language &language, std::string_view content, Comments &out, std::vector<std::size_t> &newlines) {
    bool indexed = false;
    auto ensure_index = [&] {
        if (!indexed)
            index_newlines(content, newlines);
        indexed = true;
    };
    for (const Pattern &pattern : language.single) {
        // Without the dot taking line breaks no match crosses a line, so the
        // matches over the whole text are those of each line, in line order.
        LineCounter lines(newlines);
        for_each_match(pattern, content, false, [&](const Match &m) {
            ensure_index();  // only texts with a match need their line breaks
            std::size_t line = lines.line_at(m.start);
            add(out, line, line, content, m);
        });
    }
    for (const Pattern &pattern : language.multi) {
        LineCounter starts(newlines), ends(newlines);
        for_each_match(pattern, content, true, [&](const Match &m) {
            ensure_index();
            std::size_t line = starts.line_at(m.start);
            std::size_t end_line = ends.line_at(m.end);  // the breaks inside the match count
            add(out, line, end_line, content, m);
        });
    }
}

void extract(const Language &language, std::string_view content, Comments &out) {
    std::vector<std::size_t> newlines;
    extract(language, content, out, newlines);
}

std::string line_text(const Comment &comment) {
    std::string text = std::to_string(comment.start_line);
    if (comment.end_line != comment.start_line)
        text.append(1, '-').append(std::to_string(comment.end_line));
    return text;
}

bool Extractor::extract_file(const std::string &path, const Language &language, Comments &out) {
    if (!orvo::read_regular_file(path, raw_))
        return false;
    extract_bytes(raw_, language, out);
    return true;
}

bool Extractor::extract_file_at(int directory, const std::string &name, const std::string &real_root,
                                const Language &language, Comments &out) {
    if (!orvo::read_regular_file_beneath(directory, name, real_root, raw_))
        return false;
    extract_bytes(raw_, language, out);
    return true;
}

void Extractor::extract_bytes(std::string_view raw, const Language &language, Comments &out) {
    std::string_view content = raw;
    if (!orvo::is_valid_utf8(content)) {
        decoded_ = orvo::decode_utf8_lossy(content);  // undecodable bytes are dropped
        content = decoded_;
    }
    if (std::memchr(content.data(), '\r', content.size())) {
        normalized_ = orvo::normalize_newlines(content);
        content = normalized_;
    }
    extract(language, content, out, newlines_);
}

namespace {

// The extraction's visitor of a walk below one root, held open: a
// directory's files (a link to a regular file among them) before its
// subdirectories, each in listing order; each file read by its name in the
// directory the walk stands in, and only where it lies below the root.
class Scan : public orvo::TreeVisitor<orvo::DirectoryEntry> {
public:
    Scan(const std::string &cwd, const std::vector<std::string> &ignore, const std::function<bool()> &checkpoint,
         const std::function<void(const FileResult &)> &found, const std::string &real_root)
        : cwd_(cwd), ignore_(ignore), checkpoint_(checkpoint), found_(found), real_root_(real_root) {}

    int list(orvo::TreeWalk &walk, std::vector<orvo::DirectoryEntry> &out) override {
        const int directory = walk.directory();
        if (const int error = orvo::list_directory(directory, out))
            return error;
        directories_.clear();
        std::size_t files = 0;  // the files first, in place
        for (orvo::DirectoryEntry &entry : out) {
            switch (entry.type) {
            case orvo::EntryType::regular:
                break;
            case orvo::EntryType::directory:
                directories_.push_back(std::move(entry));
                continue;
            case orvo::EntryType::link: {
                // Followed: a link to a regular file is one of the files (read
                // only where it leads below the root); one to a directory is
                // not entered.
                struct stat info;
                if (::fstatat(directory, entry.name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode))
                    continue;
                entry.type = orvo::EntryType::regular;
                break;
            }
            case orvo::EntryType::other:
                continue;
            }
            if (&entry != &out[files])
                out[files] = std::move(entry);
            ++files;
        }
        out.resize(files);
        std::move(directories_.begin(), directories_.end(), std::back_inserter(out));
        return 0;
    }

    // A directory is entered by name: what is a link by now (a directory
    // swapped for one) is not entered.
    orvo::Step visit(orvo::TreeWalk &walk, const orvo::DirectoryEntry &entry) override {
        if (entry.type == orvo::EntryType::directory)
            return orvo::Step::enter;
        extract(walk, entry.name);
        return orvo::Step::pass;
    }

    bool checkpoint() override { return checkpoint_ && checkpoint_(); }

private:
    // Hand the comments of the file `name` of the directory the walk stands
    // in on, where it has a language, is not ignored, lies below the root,
    // can be read and has comments.
    void extract(orvo::TreeWalk &walk, const std::string &name) {
        const std::string file = walk.shown_path();
        std::optional<std::string_view> relative;
        const Language *language = patterns_for(file, cwd_, ignore_, relative);
        if (!language)
            return;
        result_.comments.texts.clear();
        result_.comments.items.clear();
        const int directory = walk.directory();  // open: the files come right after the listing
        bool read = false;
        try {
            read =
                directory >= 0 && extractor_.extract_file_at(directory, name, real_root_, *language, result_.comments);
        } catch (const std::exception &) {
            return;  // a file that cannot be handled is left out
        }
        if ((!read && orvo::left_out(errno, file)) || result_.comments.items.empty())
            return;
        result_.file.assign(relative ? *relative : std::string_view(file));
        result_.digest = orvo::content_digest(extractor_.bytes());
        found_(result_);
    }

    const std::string &cwd_;
    const std::vector<std::string> &ignore_;
    const std::function<bool()> &checkpoint_;
    const std::function<void(const FileResult &)> &found_;
    const std::string &real_root_;
    Extractor extractor_;
    FileResult result_;
    std::vector<orvo::DirectoryEntry> directories_;
};

}  // namespace

void scan(const std::string &root, const std::string &cwd, const std::vector<std::string> &ignore,
          const std::function<bool()> &checkpoint, const std::function<void(const FileResult &)> &found) {
    const std::optional<orvo::OpenDirectory> top = orvo::open_directory(root, O_RDONLY);
    if (!top) {
        orvo::left_out(errno, root);
        return;  // a root that cannot be opened has no files
    }
    Scan scan(cwd, ignore, checkpoint, found, top->real);
    orvo::TreeWalk walk(top->fd.get(), top->real, root);
    orvo::left_out(walk.run(scan), root);  // a root that cannot be listed has no files
}

std::vector<FileResult> scan(const std::string &root, const std::string &cwd, const std::vector<std::string> &ignore,
                             const std::function<bool()> &checkpoint) {
    std::vector<FileResult> results;
    scan(root, cwd, ignore, checkpoint, [&](const FileResult &result) { results.push_back(result); });
    return results;
}

}  // namespace nestrel
