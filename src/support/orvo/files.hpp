// Files, in plain C++ (POSIX): joining paths, reading a whole regular file,
// listing a directory, the real path of an open file, and (confined.hpp,
// included at the end) opening a file only where it lies below a directory.
// No Python is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo {

// A failed system call on a file, for engine code to throw where Python
// raises `OSError`: it reaches Python as the `OSError` of that error number
// and file name (see the error translation of python.hpp).
class OsError : public std::runtime_error {
public:
    OsError(int error, std::string path)
        : std::runtime_error("system call failed"), error(error), path(std::move(path)) {}
    int error;
    std::string path;
};

// `name` below `directory` by the ordinary join rule (Python's
// `os.path.join`): one "/" between them, none added after an empty directory
// or one that ends with "/"; an absolute `name` stands alone.
std::string join_path(std::string_view directory, std::string_view name);

// Read the whole regular file at `path` into `out`. Returns false, with `errno`
// set, when it cannot be opened or read or is not a regular file, or holds
// more than `limit` bytes (EFBIG; such a file is not read at all). Its type
// and size are looked at before it is opened, and it is opened without
// waiting and without becoming a controlling terminal, so a FIFO is never
// waited on and a device never opened in the ordinary case, and never read.
// A file larger than the machine's memory and swap together throws
// `std::bad_alloc` before any memory is asked for, as running out of memory
// on the way does.
bool read_regular_file(const std::string &path, std::string &out, std::size_t limit = SIZE_MAX);

// Read the rest of the regular file open at `fd` into `out` (the descriptor
// stays open). Returns false, with `errno` set, when it cannot be read, is
// not a regular file (EISDIR for a directory, EINVAL for anything else) or
// holds more than `limit` bytes (EFBIG); `std::bad_alloc` as above.
bool read_open_file(int fd, std::string &out, std::size_t limit = SIZE_MAX);

// What an entry of a directory is, as its listing tells (the entry itself: a
// link is a link).
enum class EntryType : unsigned char { regular, directory, link, other };

struct DirectoryEntry {
    std::string name;
    EntryType type = EntryType::other;
};

// The entries of the directory open at `directory`, "." and ".." left out, in
// the order the file system gives them. Where the listing does not tell an
// entry's type, the entry is looked at (not followed); one that cannot be is
// `other`, like a pipe or a device. Returns 0, or the error number of a
// failure to read the directory (then `out` holds nothing). The descriptor
// stays open and may be any descriptor of the directory (O_PATH included);
// several threads may list the same one at once.
int list_directory(int directory, std::vector<DirectoryEntry> &out);
// The same for the directory at `path` (links followed), or the error number
// of opening it.
int list_directory(const std::string &path, std::vector<DirectoryEntry> &out);

// Whether the error number of a failed call says that the process or the
// system ran short of descriptors or memory (EMFILE, ENFILE, ENOMEM): a
// failure of the moment, not something about the file, so that a walk ends
// with it rather than leave the file out as one that cannot be examined.
bool lacks_resources(int error);

// The real path of the file open at `fd`, as the kernel names it
// (/proc/self/fd), or nothing when it cannot be told (a path too long, a file
// no longer in any directory). Without /proc, a directory's is found by its
// name in the directory above, and so on up to the root (nothing where one
// on the way cannot be listed); another file's cannot be told.
std::optional<std::string> real_path_of(int fd);

// The name under which the file held at `fd` (any descriptor, O_PATH
// included) is reached through /proc, whatever names it has or had.
std::string held_name(int fd);

// Write all of `data` to the open file `fd`. False, with `errno` set, on failure.
bool write_all(int fd, std::string_view data);

// Read the whole regular file at `path` (relative to the directory open at
// `directory`, or absolute) into `out`, as `read_regular_file` does, but only
// when it lies below `real_root`: what is read is the file opened once by
// `open_beneath` and found there. Its type is looked at before it is opened,
// its size only then, so that a file elsewhere is refused whatever its size.
// False with `errno` set as those two set it (EXDEV for a file that lies
// elsewhere; ENOENT for a path holding a NUL).
bool read_regular_file_beneath(int directory, const std::string &path, const std::string &real_root, std::string &out,
                               std::size_t limit = SIZE_MAX);

// Read the whole regular file at `path` as `read_regular_file_beneath` reads
// it below its own directory (`open_parent_directory`): a link at its name is
// followed only to a file that lies below that directory, however the
// directory itself was reached. False with `errno` set as those two set it
// (EXDEV for a link that leads elsewhere).
bool read_regular_file_in_directory(const std::string &path, std::string &out, std::size_t limit = SIZE_MAX);

// An open file descriptor, closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor &operator=(Descriptor &&other) noexcept;
    int get() const { return fd_; }
    // Give the descriptor up without closing it (-1 when none is held).
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A directory held open, with its real path, to open files beneath it.
struct OpenDirectory {
    Descriptor fd;
    std::string real;
};

// Open the directory at `path` (links followed) with `flags` (O_RDONLY to
// list it, O_PATH only to open files beneath it), and tell its real path.
// Nothing, with `errno` set, when it cannot be opened or its real path cannot
// be told.
std::optional<OpenDirectory> open_directory(const std::string &path, int flags);

}  // namespace orvo

#include "confined.hpp"
