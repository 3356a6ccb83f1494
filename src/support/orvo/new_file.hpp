// A new file written whole before it takes its name, in plain C++ (POSIX):
// the new file of a replacement (replace.hpp), and a file that must be new.
#pragma once

#include "files.hpp"
#include "signals.hpp"

#include <string>
#include <string_view>

#include <sys/types.h>

namespace orvo {

// A new file in a directory, written before it takes its name: unnamed
// (O_TMPFILE) where the file system makes such files (and /proc names them),
// else under a temporary name beside the name it is to take, in the table of
// temporary files that a terminating signal removes where it ends the
// process (signals.hpp). It is its owner's alone (0600), without the ACL
// entries of the directory's default ACL, from before its first byte on,
// until whoever made it gives it other rights.
class NewFile {
public:
    NewFile() = default;
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;
    ~NewFile() { discard(); }

    // 0, or the error number of making the file in the directory held at
    // `directory` (which must stay open while this lives; named, where it
    // must be, after `beside`).
    int open(int directory, const std::string &beside);

    int fd() const { return fd_.get(); }
    explicit operator bool() const { return bool(fd_); }

    // Put the whole file at `target` in the directory: over what is there
    // (`replace`), or only where nothing is (EEXIST, and nothing written,
    // where something is). 0, or the error number; the file is gone either
    // way unless it was placed.
    int place(const std::string &target, bool replace);

    // Close the file and remove its temporary name, if any.
    void discard();

private:
    int owner_only();
    int link_unnamed(const std::string &to);
    int link_temporarily(const std::string &target);
    int rename_to(const std::string &target, bool replace);

    int directory_ = -1;
    Descriptor fd_;
    std::string name_;  // empty for an unnamed file
    TemporaryName registration_;
};

// Create the new file `path` with the content `data`, exclusively: false,
// and nothing written, when something (a link included) is at `path`
// already, or comes there before the file is whole. The file is written as a
// `NewFile` (for its owner alone, unnamed where it can be) and takes the name
// only when whole, with the bits and ACL `open` gives for `mode`. Other
// failures throw `OsError` naming `path`, and leave no file behind.
bool create_new_file(const std::string &path, std::string_view data, mode_t mode = 0666);
// Exclusive creation of `name` in the directory open at `directory`
// (O_EXCL | O_NOFOLLOW semantics): false, nothing written, when anything (a
// link included) is there already. Errors name `shown`.
bool create_new_file_at(int directory, const std::string &name, const std::string &shown, std::string_view data,
                        mode_t mode = 0666);

}  // namespace orvo
