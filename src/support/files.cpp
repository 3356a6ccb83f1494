#include "orvo/files.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace orvo {

namespace {

// Whether `size` bytes could be held in memory at all: no more than the
// machine's memory and swap together. Asked only of sizes of a gigabyte and
// more.
bool could_hold(std::uintmax_t size) {
    if (size < (std::uintmax_t(1) << 30))
        return true;
    struct sysinfo info;
    if (::sysinfo(&info) != 0)
        return true;  // unknown: the allocation will tell
    return size / info.mem_unit <= std::uintmax_t(info.totalram) + info.totalswap;
}

// Whether what `info` describes is a regular file; else false, with `errno`
// set (EISDIR, EINVAL).
bool regular(const struct stat &info) {
    if (S_ISREG(info.st_mode))
        return true;
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return false;
}

// Whether what `info` describes may be read: a regular file of at most
// `limit` bytes; else false, with `errno` set (EISDIR, EINVAL, EFBIG). A
// file that no memory can hold throws `std::bad_alloc`, without the attempt.
bool readable(const struct stat &info, std::size_t limit) {
    if (!regular(info))
        return false;
    if ((std::uintmax_t) info.st_size > limit) {
        errno = EFBIG;
        return false;
    }
    if (!could_hold((std::uintmax_t) info.st_size))
        throw std::bad_alloc();
    return true;
}

// Read the file just opened at `fd` (-1 when the opening failed) and close
// it, also where the reading throws (`std::bad_alloc`).
bool read_and_close(int fd, std::string &out, std::size_t limit) {
    const Descriptor file(fd);
    return file && read_open_file(file.get(), out, limit);
}

struct ListingCloser {
    void operator()(DIR *listing) const { ::closedir(listing); }
};
using Listing = std::unique_ptr<DIR, ListingCloser>;

// The entries of an open listing (see `list_directory`); an entry whose type
// the listing does not tell is looked at beside the listing's descriptor.
int read_listing(DIR *listing, std::vector<DirectoryEntry> &out) {
    const int directory = ::dirfd(listing);
    for (;;) {
        errno = 0;
        const dirent *found = ::readdir(listing);
        if (!found) {
            if (errno != 0) {
                const int error = errno;
                out.clear();
                return error;
            }
            return 0;
        }
        const char *name = found->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        unsigned char type = found->d_type;
        struct stat info;
        if (type == DT_UNKNOWN && ::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0)
            type = S_ISLNK(info.st_mode)   ? DT_LNK
                   : S_ISDIR(info.st_mode) ? DT_DIR
                   : S_ISREG(info.st_mode) ? DT_REG
                                           : DT_UNKNOWN;
        out.push_back(DirectoryEntry{name, type == DT_REG   ? EntryType::regular
                                           : type == DT_DIR ? EntryType::directory
                                           : type == DT_LNK ? EntryType::link
                                                            : EntryType::other});
    }
}

// The path of the directory open at `fd`, found without /proc: its name
// looked for among the directories of the one above, and so on up to the
// root. Nothing for a file that is no directory, or where a directory on the
// way cannot be opened or listed.
std::optional<std::string> directory_path_upwards(int fd) {
    struct stat at;
    if (::fstat(fd, &at) != 0 || !S_ISDIR(at.st_mode))
        return std::nullopt;
    std::string path;
    std::vector<DirectoryEntry> entries;
    Descriptor current(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (;;) {
        Descriptor above(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat up;
        if (!above || ::fstat(above.get(), &up) != 0)
            return std::nullopt;
        if (up.st_dev == at.st_dev && up.st_ino == at.st_ino)
            return path.empty() ? "/" : path;  // the root, its own parent
        if (list_directory(above.get(), entries) != 0)
            return std::nullopt;
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const DirectoryEntry &entry) {
            struct stat info;
            return entry.type == EntryType::directory &&
                   ::fstatat(above.get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                   info.st_dev == at.st_dev && info.st_ino == at.st_ino;
        });
        if (entry == entries.end())
            return std::nullopt;
        path.insert(0, "/" + entry->name);
        at = up;
        current = std::move(above);
    }
}

}  // namespace

std::string join_path(std::string_view directory, std::string_view name) {
    std::string path;
    if (name.starts_with('/') || directory.empty()) {
        path = name;
        return path;
    }
    path.reserve(directory.size() + 1 + name.size());
    path.append(directory);
    if (!directory.ends_with('/'))
        path.push_back('/');
    path.append(name);
    return path;
}

int list_directory(int directory, std::vector<DirectoryEntry> &out) {
    out.clear();
    // The listing reads a descriptor of its own, opened through "." (which
    // is the directory itself), so that `directory` stays open, may be one
    // opened only to name files (O_PATH), and may be listed by several
    // threads at once: a copy of it would share its reading position.
    const int own = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (own < 0)
        return errno;
    Listing listing(::fdopendir(own));
    if (!listing) {
        const int error = errno;
        ::close(own);
        return error;
    }
    return read_listing(listing.get(), out);
}

int list_directory(const std::string &path, std::vector<DirectoryEntry> &out) {
    out.clear();
    Listing listing(::opendir(path.c_str()));
    if (!listing)
        return errno;
    return read_listing(listing.get(), out);
}

bool read_regular_file(const std::string &path, std::string &out, std::size_t limit) {
    out.clear();
    // The type and size first: what is not a regular file, or too large, is
    // not even opened.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !readable(info, limit))
        return false;
    return read_and_close(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY), out, limit);
}

bool read_open_file(int fd, std::string &out, std::size_t limit) {
    out.clear();
    struct stat info;
    if (::fstat(fd, &info) != 0 || !readable(info, limit))
        return false;
    // The size is a hint: a file that grows or shrinks meanwhile is read to its
    // end (or until it holds more than `limit` bytes).
    std::size_t capacity = (std::size_t) info.st_size + 1;
    out.resize(capacity);
    std::size_t used = 0;
    for (;;) {
        if (used > limit) {
            out.clear();
            errno = EFBIG;
            return false;
        }
        if (used == out.size())
            out.resize(limit < SIZE_MAX / 2 ? std::min(out.size() * 2, limit + 1) : out.size() * 2);
        ssize_t got = ::read(fd, out.data() + used, out.size() - used);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int saved = errno;
            out.clear();
            errno = saved;
            return false;
        }
        if (got == 0)
            break;
        used += (std::size_t) got;
    }
    out.resize(used);
    return true;
}

bool read_regular_file_beneath(int directory, const std::string &path, const std::string &real_root, std::string &out,
                               std::size_t limit) {
    out.clear();
    // The type first, so that a device or a pipe is not even opened; the size
    // once the file is opened and found below `real_root`, so that a file
    // elsewhere is refused as lying elsewhere, whatever its size. What is read
    // is the file opened once.
    struct stat info;
    if (path.find('\0') != std::string::npos) {
        errno = ENOENT;
        return false;
    }
    if (::fstatat(directory, path.c_str(), &info, 0) != 0 || !regular(info))
        return false;
    return read_and_close(open_beneath(directory, path, real_root, O_RDONLY), out, limit);
}

bool read_regular_file_in_directory(const std::string &path, std::string &out, std::size_t limit) {
    out.clear();
    std::string name;
    const std::optional<OpenDirectory> directory = open_parent_directory(path, name);
    return directory && read_regular_file_beneath(directory->fd.get(), name, directory->real, out, limit);
}

bool lacks_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

std::optional<std::string> real_path_of(int fd) {
    std::string target(PATH_MAX, '\0');
    const ssize_t size = ::readlink(held_name(fd).c_str(), target.data(), target.size());
    if (size < 0 && errno == ENOENT) {
        std::optional<std::string> found = directory_path_upwards(fd);  // no /proc
        if (!found)
            return std::nullopt;
        target = std::move(*found);
    } else if (size <= 0 || (std::size_t) size == target.size()) {
        return std::nullopt;  // too long
    } else {
        target.resize((std::size_t) size);
    }
    if (target.empty() || target[0] != '/')
        return std::nullopt;  // not a file of a directory (a pipe, a socket)
    struct stat named, opened;
    // A file that no longer has this name (" (deleted)" follows it) is told by
    // the name leading elsewhere.
    if (::stat(target.c_str(), &named) != 0 || ::fstat(fd, &opened) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino)
        return std::nullopt;
    return target;
}

std::optional<OpenDirectory> open_directory(const std::string &path, int flags) {
    flags |= O_DIRECTORY | O_CLOEXEC;
    if (!(flags & O_PATH))
        flags |= O_NOCTTY | O_NONBLOCK;
    OpenDirectory opened{Descriptor(::open(path.c_str(), flags)), {}};
    if (!opened.fd)
        return std::nullopt;
    if (std::optional<std::string> real = real_path_of(opened.fd.get())) {
        opened.real = std::move(*real);
        return opened;
    }
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real)
        return std::nullopt;
    opened.real = real.get();
    return opened;
}

std::string held_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix((std::size_t) put);
    }
    return true;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0)
        ::close(fd_);
}

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

}  // namespace orvo
