#include "orvo/confined.hpp"

#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace orvo {

namespace {

bool names_no_entry(const std::string &name) { return name.empty() || name == "." || name == ".."; }

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What `stat` tells of `path` from the directory open at `directory`, for a
// path that ends in no file's name: its error, or EISDIR for a directory
// (ENOTDIR for anything else).
int error_of_directory_name(int directory, const std::string &path) {
    struct stat info;
    return ::fstatat(directory, path.c_str(), &info, 0) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : ENOTDIR;
}

// The one way links at a name are followed (see `follow_links` and
// `follow_links_within`): one link at a time, read from the directory that
// holds it; its directory part is opened from there within `root`, or,
// without one, wherever it leads.
void follow(const Root *root, EntryPlace &place, const std::string &shown) {
    std::string text(PATH_MAX, '\0');
    for (int hops = 0;; ++hops) {
        if (::fstatat(place.directory.get(), place.name.c_str(), &place.found, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                throw OsError(errno, shown);
            place.exists = false;
            return;  // a free name
        }
        if (!S_ISLNK(place.found.st_mode)) {
            place.exists = true;
            return;
        }
        if (hops == 40)
            throw OsError(ELOOP, shown);
        const ssize_t size = ::readlinkat(place.directory.get(), place.name.c_str(), text.data(), text.size());
        if (size < 0 || (std::size_t) size == text.size())
            throw OsError(size < 0 ? errno : ENAMETOOLONG, shown);
        const std::string target(text.data(), (std::size_t) size);
        const std::size_t slash = target.rfind('/');
        std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
        if (names_no_entry(leaf))  // a link to a directory
            throw OsError(root ? EISDIR : error_of_directory_name(place.directory.get(), target), shown);
        if (slash != std::string::npos) {
            const std::string folder = slash == 0 ? "/" : target.substr(0, slash);
            if (root) {
                place.directory = open_directory_within(*root, place.directory.get(), folder, shown);
            } else {
                place.directory =
                    Descriptor(::openat(place.directory.get(), folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!place.directory)
                    throw OsError(errno, shown);
            }
        }
        place.name = std::move(leaf);
    }
}

}  // namespace

bool lies_below(std::string_view path, std::string_view base) {
    if (base == "/")
        return path.size() > 1 && path[0] == '/';
    return path.size() > base.size() + 1 && path.starts_with(base) && path[base.size()] == '/';
}

int open_beneath(int directory, const std::string &path, const std::string &real_root, int flags) {
    flags |= O_CLOEXEC;
    if (!(flags & O_PATH))
        flags |= O_NOCTTY | O_NONBLOCK;
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    open_how how{};
    how.flags = (unsigned long long) flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int beneath = (int) ::syscall(SYS_openat2, directory, path.c_str(), &how, sizeof how);
    if (beneath >= 0) {
        // At or below `directory`: below `real_root`, unless it is
        // `directory` itself ("." or a link to it) where that is the root.
        struct stat opened, base;
        if (::fstat(beneath, &opened) != 0 || !S_ISDIR(opened.st_mode) || ::fstat(directory, &base) != 0 ||
            !same_file(opened, base))
            return beneath;
        const std::optional<std::string> real = real_path_of(beneath);
        if (real && !real_root.empty() && lies_below(*real, real_root))
            return beneath;
        ::close(beneath);
        errno = EXDEV;
        return -1;
    }
    // Not resolved beneath `directory` (EXDEV: absolute, or climbing out of
    // it; ELOOP: a link of /proc; EAGAIN: a race on ".."), or no openat2 here
    // (ENOSYS, or EPERM from a filter): open, then check.
    if (errno != EXDEV && errno != ELOOP && errno != EAGAIN && errno != ENOSYS && errno != EPERM && errno != EINVAL)
        return -1;
#endif
    const int fd = ::openat(directory, path.c_str(), flags);
    if (fd < 0)
        return -1;
    const std::optional<std::string> real = real_path_of(fd);
    if (!real || real_root.empty() || !lies_below(*real, real_root)) {
        ::close(fd);
        errno = EXDEV;
        return -1;
    }
    return fd;
}

std::optional<OpenDirectory> open_parent_directory(const std::string &path, std::string &name) {
    if (path.find('\0') != std::string::npos) {
        errno = ENOENT;
        return std::nullopt;
    }
    const std::size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (names_no_entry(name)) {
        errno = EISDIR;
        return std::nullopt;
    }
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return open_directory(directory, O_PATH);
}

void check_entry_name(const std::string &name, const std::string &shown) {
    if (name.empty())
        throw OsError(ENOENT, shown);
    if (name.find('/') != std::string::npos)
        throw OsError(EINVAL, shown);
}

EntryPlace entry_of(const std::string &path, const std::string &shown) {
    const std::size_t slash = path.rfind('/');
    EntryPlace place;
    place.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (names_no_entry(place.name))
        throw OsError(error_of_directory_name(AT_FDCWD, path), shown);
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    place.directory = Descriptor(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!place.directory)
        throw OsError(errno, shown);
    return place;
}

void follow_links(EntryPlace &place, const std::string &shown) { follow(nullptr, place, shown); }

Descriptor open_directory_within(Root root, int from, const std::string &name, const std::string &shown) {
    Descriptor opened(open_beneath(from, name, root.real, O_PATH | O_DIRECTORY));
    if (opened)
        return opened;
    if (errno != EXDEV)
        throw OsError(errno, shown);
    // Not below the root: the root itself, or a way out.
    opened = Descriptor(::openat(from, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat at, top;
    if (opened && ::fstat(opened.get(), &at) == 0 && ::fstat(root.fd, &top) == 0 && same_file(at, top))
        return opened;
    throw OsError(EXDEV, shown);
}

void follow_links_within(Root root, EntryPlace &place, const std::string &shown) { follow(&root, place, shown); }

int open_within(Root root, const std::string &path, int flags, EntryPlace &place) {
    const std::size_t slash = path.rfind('/');
    place.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (names_no_entry(place.name) || path.find('\0') != std::string::npos) {
        errno = names_no_entry(place.name) ? EISDIR : ENOENT;
        return -1;
    }
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    try {
        place.directory = open_directory_within(root, root.fd, folder, path);
        follow_links_within(root, place, path);
    } catch (const OsError &error) {
        errno = error.error;
        return -1;
    }
    struct stat top;
    if (!place.exists || (::fstat(root.fd, &top) == 0 && same_file(place.found, top))) {
        errno = place.exists ? EXDEV : ENOENT;  // the root lies beneath itself, but not below
        return -1;
    }
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (!(flags & O_PATH))
        flags |= O_NOCTTY | O_NONBLOCK;
    Descriptor opened(::openat(place.directory.get(), place.name.c_str(), flags));
    struct stat info;
    if (!opened || ::fstat(opened.get(), &info) != 0)
        return -1;
    if (!same_file(info, place.found)) {
        errno = ESTALE;
        return -1;
    }
    return opened.release();
}

}  // namespace orvo
