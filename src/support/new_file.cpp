#include "orvo/new_file.hpp"
#include "orvo/confined.hpp"
#include "orvo/rights.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvo {

namespace {

std::string random_suffix() {
    static std::mt19937_64 generator{std::random_device{}() ^ (std::uint64_t) ::getpid()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long) generator());
    return text;
}

// The name of a temporary file beside `name`.
std::string temporary_name(const std::string &name) {
    std::string temporary = "." + name + "." + random_suffix() + ".tmp";
    return temporary.size() > NAME_MAX ? ".orvo." + random_suffix() + ".tmp" : temporary;
}

}  // namespace

int NewFile::open(int directory, const std::string &beside) {
    directory_ = directory;
    fd_ = Descriptor(::openat(directory_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd_) {
        // It is named later through /proc; where that cannot be, the file
        // is made with a name instead.
        struct stat held, opened;
        if (::stat(held_name(fd_.get()).c_str(), &held) == 0 && ::fstat(fd_.get(), &opened) == 0 &&
            held.st_dev == opened.st_dev && held.st_ino == opened.st_ino)
            return owner_only();
        fd_ = Descriptor();
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return errno;  // the directory takes no new file
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        name_ = temporary_name(beside);
        registration_.add(directory_, name_);
        fd_ = Descriptor(::openat(directory_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd_)
            return owner_only();
        const int error = errno;
        registration_.remove();
        name_.clear();
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

int NewFile::place(const std::string &target, bool replace) {
    int error = 0;
    if (name_.empty())  // unnamed: at the target itself, or first under a temporary name
        error = replace ? link_temporarily(target) : link_unnamed(target);
    const bool at_target = error == 0 && name_.empty();
    if (error == 0 && ::close(fd_.release()) != 0) {
        error = errno;
        if (at_target)
            ::unlinkat(directory_, target.c_str(), 0);
    }
    if (error == 0 && !at_target)
        error = rename_to(target, replace);
    discard();
    return error;
}

void NewFile::discard() {
    fd_ = Descriptor();
    if (!name_.empty()) {
        ::unlinkat(directory_, name_.c_str(), 0);
        name_.clear();
    }
    registration_.remove();
}

// Drop the ACL entries that the directory's default ACL gave the file.
int NewFile::owner_only() {
    if (remove_acl(fd_.get()))
        return 0;
    const int error = errno;
    discard();
    return error;
}

// Give the unnamed file the name `to` (never replacing anything there),
// through /proc: `open` keeps an unnamed file only where its /proc name
// leads to it. 0, or the error number.
int NewFile::link_unnamed(const std::string &to) {
    if (::linkat(AT_FDCWD, held_name(fd_.get()).c_str(), directory_, to.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return errno;
    return 0;
}

// Give the unnamed file a temporary name beside `target` (one a signal
// removes), to be renamed over `target`. 0, or the error number.
int NewFile::link_temporarily(const std::string &target) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name_ = temporary_name(target);
        registration_.add(directory_, name_);
        const int error = link_unnamed(name_);
        if (error == 0)
            return 0;
        registration_.remove();
        name_.clear();
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

// Rename the file from its temporary name to `target`: over what is there,
// or only where nothing is. 0, or the error number.
int NewFile::rename_to(const std::string &target, bool replace) {
    const char *from = name_.c_str(), *to = target.c_str();
    if (replace ? ::renameat(directory_, from, directory_, to) == 0
                : ::renameat2(directory_, from, directory_, to, RENAME_NOREPLACE) == 0) {
        name_.clear();
        return 0;
    }
    if (replace || (errno != EINVAL && errno != ENOSYS))
        return errno;
    // No such rename on this file system: a second name, then the first
    // goes (`discard`).
    return ::linkat(directory_, from, directory_, to, 0) == 0 ? 0 : errno;
}

bool create_new_file(const std::string &path, std::string_view data, mode_t mode) {
    const EntryPlace place = entry_of(path, path);
    return create_new_file_at(place.directory.get(), place.name, path, data, mode);
}

bool create_new_file_at(int directory, const std::string &name, const std::string &shown, std::string_view data,
                        mode_t mode) {
    check_entry_name(name, shown);
    struct stat info;
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return false;  // something is there, a link included
    if (errno != ENOENT)
        throw OsError(errno, shown);
    // Written whole before it takes the name, which it takes only where
    // nothing came meanwhile.
    const NewFileRights rights = new_file_rights(directory, mode);
    NewFile file;
    if (const int error = file.open(directory, name))
        throw OsError(error, shown);
    if (!write_all(file.fd(), data) || !rights.give(file.fd()))
        throw OsError(errno, shown);
    const int error = file.place(name, false);
    if (error == EEXIST)
        return false;
    if (error != 0)
        throw OsError(error, shown);
    return true;
}

}  // namespace orvo
