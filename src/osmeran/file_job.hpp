// A source file that comment injection rewrites, opened once: below the base
// directory of a run, or, for one comment, wherever its path leads. Plain C++
// on the core's files.
#pragma once

#include <orvo/files.hpp>
#include <orvo/replace.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace osmeran {

// One source file to rewrite: the folder that holds it, held open, its name
// there and what was found at that name (`place`), the file opened once to be
// read, and what its entries are applied by. It is written back through the
// same folder, at the same name, and only where that still holds the file
// that was read.
struct FileJob {
    orvo::EntryPlace place;
    orvo::Descriptor fd;
    std::string shown;     // the file as the document names it: in messages, and its suffix chooses the reader
    std::string language;  // as the extractor gives it, "" when none
    std::string prefix;    // what opens a comment of its own there
    // The digest of the content its entries were extracted from, where the
    // element records one.
    std::optional<std::string> recorded;
};

// The file that `name` names below the base directory `base`, opened as an
// entry of its folder (`orvo::open_within`; a directory's own name opens that
// directory). 0, or the error number: EXDEV for a file that lies elsewhere,
// the base itself included.
int open_below(const orvo::OpenDirectory &base, std::string name, FileJob &job);

// The file at `path`, wherever it lies: its folder (links followed as `open`
// follows them), and the file opened there. 0, or the error number.
int open_anywhere(const std::string &path, FileJob &job);

// Replace the file of `job` by `data`, through the folder it was read in,
// where that folder still holds it under its name: a link or another file
// put in its place is never written. Failures throw `orvo::OsError` naming
// the file as shown.
void write_back(const FileJob &job, std::string_view data);

}  // namespace osmeran
