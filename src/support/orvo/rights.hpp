// The access rights of a file written anew, in plain C++ (POSIX): what `open`
// gives a new file (the umask, or its directory's default ACL), and what a
// file that replaces another takes over from it (owner, group, extended
// attributes, ACL, permission bits). Failures set `errno`.
#pragma once

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace orvo {

// The access ACL (an extended attribute: a file's rights beyond its mode
// bits) of the file reached at `path` (followed), or of the open file `fd`
// when `path` is null, in `out`; empty where the file has none (or the file
// system knows no ACLs). False, with `errno` set, on other errors.
bool read_acl(const char *path, int fd, std::string &out);

// Drop the access ACL of the open file `fd`: the entries that a new file takes
// from its directory's default ACL. False, with `errno` set, on failure.
bool remove_acl(int fd);

// The rights that `open` gives a new file: the mode and access ACL it takes
// for a mode in its directory, given to a file that was made for its owner
// alone once it is whole.
struct NewFileRights {
    mode_t mode = 0600;
    std::string acl;

    // False, with `errno` set, where they cannot be given.
    bool give(int fd) const;
};

// What `open` gives a new file made for `mode` in the directory held at
// `directory` (any descriptor of it): the mode less the umask, or, in a
// directory with a default ACL, what that ACL leaves of the mode, with the
// ACL's entries (none where the mode gives group and others nothing). Where
// /proc is missing, the default ACL is read from the directory opened to be
// read: of a directory that may not be read, only the umask counts.
NewFileRights new_file_rights(int directory, mode_t mode);

// How a new file took over the rights of the file it replaces.
enum class Taken { all, not_all, failed };

// Give the new file open at `to` the rights of the old file described by
// `old`, whose ACL is `old_acl` (`read_acl`) and whose extended attributes
// are read at `from` (followed) or, where it is null, from the open file
// `from_fd`: its owner and group (where the owner cannot be given, at least
// the group), every extended attribute the process may read and set, its ACL
// (none where the old file has none) and, last, its permission bits.
// `not_all` where the new file shows that some did not take (they are not
// the process's to give); `failed`, with `errno` set, on other errors.
Taken take_rights(int to, const struct stat &old, const std::string &old_acl, const char *from, int from_fd);

}  // namespace orvo
