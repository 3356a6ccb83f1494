// Where a name leads, in plain C++ (POSIX): a file opened only where it lies
// below a directory, checked on the open file and not on its name; a
// directory and an entry of it reached through links followed one by one,
// each read from the directory that holds it, only within a root or, for a
// name that may lead anywhere, as `open` follows them. Included by files.hpp.
#pragma once

#include "files.hpp"

#include <string>
#include <string_view>

#include <sys/stat.h>

namespace orvo {

// Whether the resolved `path` lies strictly below the resolved directory
// `base`, compared by whole components ("/a/bc" is not below "/a/b").
bool lies_below(std::string_view path, std::string_view base);

// Open `path` (relative to the directory open at `directory`, or absolute),
// following links, but only when the file it leads to lies strictly below
// `real_root` (`lies_below`), a real path at or above that directory. The
// kernel resolves it beneath `directory` where it can (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS); else (an older kernel, an
// absolute link, a link that climbs out of `directory` and back below
// `real_root`) the file is opened and the open file's real path is checked,
// so that what is used is what was checked. `flags` are those of `open`;
// O_CLOEXEC, and for a file that is not merely looked at (O_PATH) O_NOCTTY
// and O_NONBLOCK, are added. Returns the descriptor, or -1 with `errno` set:
// EXDEV when the file lies elsewhere. (Without /proc the real path of a file
// that is no directory cannot be told: see `open_within`.)
int open_beneath(int directory, const std::string &path, const std::string &real_root, int flags);

// The directory of the file at `path` (`path` up to its last "/", "." without
// one), opened only to name files in it (O_PATH), links followed as `open`
// follows them, so that it may itself be a link, with its real path; `name`
// gets the file's name in it. Nothing, with `errno` set, where it cannot be
// opened, or where `path` ends in no file's name ("", "dir/", "." or "..":
// EISDIR) or holds a NUL (ENOENT).
std::optional<OpenDirectory> open_parent_directory(const std::string &path, std::string &name);

// The directory that names are confined to: a descriptor of it (O_PATH
// will do) and its real path, both the caller's, which outlive this.
struct Root {
    Root(const OpenDirectory &directory) : fd(directory.fd.get()), real(directory.real) {}
    Root(int fd, const std::string &real) : fd(fd), real(real) {}
    int fd;
    const std::string &real;
};

// Where writing to an entry of a directory lands, the links at it followed:
// the directory that holds the file (O_PATH), its name there, and what is
// there now (nothing for a free name, where a new file goes).
struct EntryPlace {
    Descriptor directory;
    std::string name;
    struct stat found {};
    bool exists = false;
};

// `name` must be one component of a path: `OsError` naming `shown` as the
// system refuses it where a path would not name an entry of a directory
// (ENOENT for "", EINVAL for a name holding "/").
void check_entry_name(const std::string &name, const std::string &shown);

// The directory of the file at `path` (up to its last "/", links followed as
// `open` follows them), held open only to name files in it, and the file's
// name there (links at it not followed). Throws `OsError` naming `shown`,
// also for a `path` that ends in no file's name ("", "dir/", ".", "..": as
// `stat` of it tells, EISDIR for a directory).
EntryPlace entry_of(const std::string &path, const std::string &shown);

// Follow the links at `place.name` in `place.directory` as `open` follows
// them, wherever they lead: each link is read from the directory that holds
// it, and its directory part opened from there. `place` ends at an entry
// that is no link. Throws `OsError` naming `shown`: ELOOP after 40 links, the
// error of looking at an entry or opening a directory, and for a link that
// ends in no file's name ("dir/", "."), what `stat` tells of it.
void follow_links(EntryPlace &place, const std::string &shown);

// The directory `name` (links followed) from the one open at `from`, where it
// is `root` itself or lies below it; else `OsError` EXDEV naming `shown`.
Descriptor open_directory_within(Root root, int from, const std::string &name, const std::string &shown);

// Follow the links at `place.name` as `follow_links` does, but only through
// directories that are `root` itself or lie below it, each opened with
// `open_directory_within` (`place.directory` must be one of them). Throws
// `OsError` naming `shown`: EXDEV for a link that leads elsewhere, EISDIR for
// one that ends in no file's name, ELOOP after 40 links, or the error of
// looking at an entry.
void follow_links_within(Root root, EntryPlace &place, const std::string &shown);

// Open the file at the relative `path` below `root` with `flags` (those of
// `open`; O_CLOEXEC and O_NOFOLLOW, and for a file that is not merely looked
// at O_NOCTTY and O_NONBLOCK, are added), as an entry of its folder: the
// folder opened within `root` (`open_directory_within`), the links at the
// file's name followed only within it (`follow_links_within`), and the entry
// found opened in its folder, never through a link, where it is still what
// was found. `place` tells where: its folder, held, whose real path
// (`real_path_of`, which a directory's needs no /proc for) and the name make
// the file's real path. Returns the descriptor, or -1 with `errno` set: EXDEV
// for a file elsewhere (`root` itself included), ENOENT for a name where
// nothing is, ESTALE for an entry changed meanwhile, EISDIR for a `path`
// that ends in no file's name, or the error of a step.
int open_within(Root root, const std::string &path, int flags, EntryPlace &place);

}  // namespace orvo
