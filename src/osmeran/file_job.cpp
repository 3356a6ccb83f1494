// A source file that comment injection rewrites, opened once, and written
// back through the folder it was read in.
#include "file_job.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osmeran {

namespace {

// Open the file found at `job.place` (its links followed already) to read
// it, where it is still that file; never waiting on a pipe. 0, or the error
// number.
int open_found(FileJob &job) {
    const orvo::EntryPlace &place = job.place;
    if (!place.exists)
        return ENOENT;
    job.fd = orvo::Descriptor(
        ::openat(place.directory.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    if (!job.fd || ::fstat(job.fd.get(), &opened) != 0)
        return errno;
    return opened.st_dev == place.found.st_dev && opened.st_ino == place.found.st_ino ? 0 : ESTALE;
}

}  // namespace

int open_below(const orvo::OpenDirectory &base, std::string name, FileJob &job) {
    // An absolute name below the base's real path is taken from the base.
    if (name.starts_with('/') && orvo::lies_below(name, base.real)) {
        const std::size_t start = name.find_first_not_of('/', base.real.size());
        if (start == std::string::npos)
            name.assign(1, '.');
        else
            name.erase(0, start);
    }
    const int fd = orvo::open_within(base, name, O_RDONLY, job.place);
    if (fd >= 0) {
        job.fd = orvo::Descriptor(fd);
        return 0;
    }
    const std::string_view last = std::string_view(name).substr(name.rfind('/') + 1);
    if (errno != EISDIR || !(last.empty() || last == "." || last == ".."))
        return errno;
    // A directory's own name ("sub/", "sub/."): that directory, where it lies
    // below the base (the base lies beneath itself, but not below).
    try {
        job.place.directory = orvo::open_directory_within(base, base.fd.get(), name, name);
    } catch (const orvo::OsError &error) {
        return error.error;
    }
    struct stat top;
    if (::fstat(job.place.directory.get(), &job.place.found) != 0 || ::fstat(base.fd.get(), &top) != 0)
        return errno;
    if (job.place.found.st_dev == top.st_dev && job.place.found.st_ino == top.st_ino)
        return EXDEV;
    job.place.name.assign(1, '.');  // not `= "."`, of which GCC 12 warns falsely
    job.place.exists = true;
    return open_found(job);
}

int open_anywhere(const std::string &path, FileJob &job) {
    orvo::EntryPlace &place = job.place;
    try {
        const std::string real = orvo::resolved_path(path);  // links at its name followed
        const std::size_t slash = real.rfind('/');
        place.name = real.substr(slash + 1);
        place.directory = orvo::Descriptor(
            ::open(slash == 0 ? "/" : real.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    } catch (const orvo::OsError &error) {
        return error.error;
    }
    if (!place.directory ||
        ::fstatat(place.directory.get(), place.name.c_str(), &place.found, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    place.exists = true;
    return open_found(job);
}

void write_back(const FileJob &job, std::string_view data) {
    struct stat opened;
    if (::fstat(job.fd.get(), &opened) != 0)
        throw orvo::OsError(errno, job.shown);
    orvo::replace_file_at(job.place.directory.get(), job.place.name, job.shown, data, 0666, &opened);
}

}  // namespace osmeran
