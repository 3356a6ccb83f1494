#include "orvo/replace.hpp"
#include "orvo/rights.hpp"
#include "orvo/signals.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvo {

namespace {

// A copy of the descriptor `directory`, for an object that outlives the
// caller's own. Throws `OsError` naming `shown`.
Descriptor copy_of(int directory, const std::string &shown) {
    Descriptor copy(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        throw OsError(errno, shown);
    return copy;
}

// Make room for `size` bytes in the regular file `fd` (now `old_size` long)
// before a byte of it changes. 0, or the error that says the room is not
// there (the file is then cut back to its old size).
int reserve(int fd, off_t old_size, off_t size) {
    if (size == 0)
        return 0;
    int error;
    while ((error = ::posix_fallocate(fd, 0, size)) == EINTR) {
    }
    // Where the file system has no fallocate, glibc writes a zero into each
    // block that reads as zero; a file open for writing only cannot be read,
    // so only what lies beyond its end is reserved.
    if (error == EBADF)
        while ((error = size > old_size ? ::posix_fallocate(fd, old_size, size - old_size) : 0) == EINTR) {
        }
    if (error != ENOSPC && error != EDQUOT && error != EFBIG && error != EIO)
        return 0;  // reserved, or no way to reserve: written as before
    struct stat info;
    if (::fstat(fd, &info) == 0 && info.st_size > old_size) {
        [[maybe_unused]] int cut = ::ftruncate(fd, old_size);
    }
    return error;
}

// Cut the regular file `fd` to `size` bytes. False, with `errno` set, on failure.
bool cut(int fd, off_t size) {
    int result;
    while ((result = ::ftruncate(fd, size)) != 0 && errno == EINTR) {
    }
    return result == 0;
}

}  // namespace

// The new file of a replacement, and for a file that replaces none the
// rights it is given once it is whole.
struct FileReplacement::Temporary : NewFile {
    std::optional<NewFileRights> rights;
};

std::string resolved_path(const std::string &path) {
    const std::string_view leaf = std::string_view(path).substr(path.rfind('/') + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        // A path that ends in no file's name ("dir/", "."): the real path of
        // what it names.
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (!real)
            throw OsError(errno, path);
        return real.get();
    }
    EntryPlace place = entry_of(path, path);
    follow_links(place, path);
    const std::optional<std::string> directory = real_path_of(place.directory.get());
    if (!directory)
        throw OsError(ENOENT, path);
    return join_path(*directory, place.name);
}

FileReplacement::FileReplacement(const std::string &path, mode_t new_file_mode, AtLink at_link) : shown_(path) {
    EntryPlace place = entry_of(path, path);
    if (at_link == AtLink::follow)
        follow_links(place, path);
    directory_ = std::move(place.directory);
    name_ = std::move(place.name);
    open_at(new_file_mode, nullptr);
}

FileReplacement::FileReplacement(int directory, std::string name, std::string shown, mode_t new_file_mode,
                                 const struct stat *expected)
    : name_(std::move(name)), shown_(std::move(shown)) {
    check_entry_name(name_, shown_);
    directory_ = copy_of(directory, shown_);
    open_at(new_file_mode, expected);
    keep_out_ = !old_;
}

void FileReplacement::open_at(mode_t new_file_mode, const struct stat *expected) {
    if (name_ == "." || name_ == "..")
        throw OsError(EISDIR, shown_);
    // The file that is there now, held: whatever is learnt of it below is
    // learnt of this file, not of a name.
    old_ = Descriptor(::openat(directory_.get(), name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const bool exists = bool(old_);
    if (!exists && errno != ENOENT)
        throw OsError(errno, shown_);
    if (exists && ::fstat(old_.get(), &old_info_) != 0)
        throw OsError(errno, shown_);
    if (exists && S_ISLNK(old_info_.st_mode))
        throw OsError(ELOOP, shown_);
    if (expected && (!exists || old_info_.st_dev != expected->st_dev || old_info_.st_ino != expected->st_ino))
        throw OsError(ESTALE, shown_);
    check_at_commit_ = expected != nullptr;
    if (exists && S_ISDIR(old_info_.st_mode))
        throw OsError(EISDIR, shown_);
    // A rename would put a new regular file in place of a device or a pipe,
    // and would leave the other names of a file with the old content.
    if (exists && (!S_ISREG(old_info_.st_mode) || old_info_.st_nlink > 1)) {
        open_in_place();
        return;
    }
    // Refused as `open` would refuse it. Without /proc, asked of the name, a
    // check before the writing only: what is written is the file held.
    if (exists && ::access(held_name(old_.get()).c_str(), W_OK) != 0 &&
        (errno != ENOENT || ::faccessat(directory_.get(), name_.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) != 0))
        throw OsError(errno, shown_);
    temporary_ = std::make_unique<Temporary>();
    if (!exists)
        temporary_->rights = new_file_rights(directory_.get(), new_file_mode);
    if (const int error = temporary_->open(directory_.get(), name_)) {
        temporary_.reset();
        if (!exists || (error != EACCES && error != EPERM))
            throw OsError(error, shown_);
        open_in_place();  // the directory takes no new name, the file may be written
        return;
    }
    if (exists && !take_over()) {
        temporary_.reset();
        open_in_place();  // what the new file cannot be, the old one stays
    }
}

bool FileReplacement::take_over() {
    // The old file's ACL and attributes are read through /proc; without it,
    // through the file opened by its name, where that is still the file held
    // (else they cannot be told, and the file is written in place).
    const struct stat &old = old_info_;
    const std::string held = held_name(old_.get());
    const char *from = held.c_str();
    Descriptor opened;
    std::string old_acl;
    if (!read_acl(from, -1, old_acl)) {
        if (errno != ENOENT)
            fail(errno);
        opened = Descriptor(
            ::openat(directory_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat info;
        if (!opened || ::fstat(opened.get(), &info) != 0 || info.st_dev != old.st_dev || info.st_ino != old.st_ino)
            return false;
        from = nullptr;
        if (!read_acl(nullptr, opened.get(), old_acl))
            fail(errno);
    }
    const Taken taken = take_rights(temporary_->fd(), old, old_acl, from, opened.get());
    if (taken == Taken::failed)
        fail(errno);
    return taken == Taken::all;
}

void FileReplacement::open_in_place() {
    // By its name in the directory, never through a link, and only the file
    // that was looked at. Not waiting for a reader: a pipe without one fails
    // at once (ENXIO).
    in_place_ = Descriptor(
        ::openat(directory_.get(), name_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
    if (!in_place_)
        throw OsError(errno, shown_);
    struct stat opened;
    if (::fstat(in_place_.get(), &opened) != 0)
        fail(errno);
    if (opened.st_dev != old_info_.st_dev || opened.st_ino != old_info_.st_ino)
        fail(ESTALE);
    int flags = ::fcntl(in_place_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in_place_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        fail(errno);
}

FileReplacement::~FileReplacement() = default;

int FileReplacement::fd() const {
    if (in_place_)
        return in_place_.get();
    if (temporary_ && *temporary_)
        return temporary_->fd();
    throw OsError(EBADF, shown_);
}

void FileReplacement::discard() {
    in_place_ = Descriptor();
    temporary_.reset();
}

void FileReplacement::fail(int error) {
    discard();
    throw OsError(error, shown_);
}

void FileReplacement::write(std::string_view data) {
    const int fd = this->fd();
    if (in_place_)
        pending_.append(data);
    else if (!write_all(fd, data))
        fail(errno);
}

void FileReplacement::restart() {
    const int fd = this->fd();
    if (in_place_)
        pending_.clear();
    else if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
        fail(errno);
}

void FileReplacement::commit() {
    const int fd = this->fd();
    if (check_at_commit_) {
        struct stat now;
        if (::fstatat(directory_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.st_dev != old_info_.st_dev || now.st_ino != old_info_.st_ino)
            fail(ESTALE);
    }
    if (in_place_) {
        // Room for the new content first, so that a full disk or the file-size
        // limit refuses it before a byte changes; then written over the old
        // content and cut to its length. A regular file is held whole from
        // the reservation on: a terminating signal waits until it is.
        struct stat info;
        int error = ::fstat(fd, &info) != 0 ? errno : 0;
        bool regular = error == 0 && S_ISREG(info.st_mode);
        std::optional<SignalsHeld> held;
        if (regular) {
            held.emplace();
            error = reserve(fd, info.st_size, (off_t) pending_.size());
        }
        if (error != 0)
            fail(error);
        bool written = write_all(fd, pending_) && (!regular || cut(fd, (off_t) pending_.size()));
        error = errno;
        if (::close(in_place_.release()) != 0 && written) {
            written = false;
            error = errno;
        }
        if (!written)
            throw OsError(error, shown_);
        return;
    }
    // A new file takes its rights once it is whole.
    if (temporary_->rights && !temporary_->rights->give(fd))
        fail(errno);
    const int error = temporary_->place(name_, !keep_out_);
    temporary_.reset();
    if (error != 0)
        throw OsError(error, shown_);
}

void replace_file(const std::string &path, std::string_view data, mode_t new_file_mode, AtLink at_link) {
    FileReplacement file(path, new_file_mode, at_link);
    file.write(data);
    file.commit();
}

void replace_file_at(int directory, const std::string &name, const std::string &shown, std::string_view data,
                     mode_t new_file_mode, const struct stat *expected) {
    FileReplacement file(directory, name, shown, new_file_mode, expected);
    file.write(data);
    file.commit();
}

void replace_file_in_directory(const std::string &path, std::string_view data, mode_t new_file_mode) {
    EntryPlace place;
    std::optional<OpenDirectory> directory = open_parent_directory(path, place.name);
    if (!directory)
        throw OsError(errno, path);
    place.directory = copy_of(directory->fd.get(), path);
    follow_links_within(*directory, place, path);
    replace_file_at(place.directory.get(), place.name, path, data, new_file_mode,
                    place.exists ? &place.found : nullptr);
}

}  // namespace orvo
