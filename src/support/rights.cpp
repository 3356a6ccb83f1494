#include "orvo/rights.hpp"
#include "orvo/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace orvo {

namespace {

// The bytes that `get(buffer, size)` gives, asked for with the size it reports
// first (again when they grew meanwhile). False, with `errno` set, on failure.
template <typename Get>
bool read_sized(std::string &out, Get get) {
    for (;;) {
        ssize_t size = get(nullptr, 0);
        if (size < 0)
            return false;
        out.resize((std::size_t) size);
        size = get(out.data(), out.size());
        if (size >= 0) {
            out.resize((std::size_t) size);
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
}

// Copy the extended attributes of the file reached at `from` (followed), or
// of the open file `from_fd` when `from` is null, to the open file `to`:
// every one the process may read and set; one that the file system or the
// rights refuse is left out. False, with `errno` set, on other errors.
bool copy_attributes(const char *from, int from_fd, int to) {
    std::string names, value;
    if (!read_sized(names, [&](char *buffer, std::size_t size) {
            return from ? ::listxattr(from, buffer, size) : ::flistxattr(from_fd, buffer, size);
        }))
        return errno == ENOTSUP;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char *name = names.c_str() + at;
        if (!read_sized(value, [&](char *buffer, std::size_t size) {
                return from ? ::getxattr(from, name, buffer, size) : ::fgetxattr(from_fd, name, buffer, size);
            })) {
            if (errno == ENODATA || errno == ENOTSUP || errno == EPERM || errno == EACCES)
                continue;  // gone meanwhile, or not ours to read
            return false;
        }
        if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0 && errno != ENOTSUP && errno != EPERM &&
            errno != EACCES)
            return false;
    }
    return true;
}

constexpr const char *ACCESS_ACL = "system.posix_acl_access";
constexpr const char *DEFAULT_ACL = "system.posix_acl_default";

// The process's umask, read without changing it where /proc tells it (on
// the second line of its status: one read of a few hundred bytes).
mode_t current_umask() {
    char status[512];
    const Descriptor file(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    const ssize_t size = file ? ::read(file.get(), status, sizeof status - 1) : -1;
    if (size > 0) {
        status[size] = 0;
        if (const char *line = std::strstr(status, "\nUmask:\t"))
            return (mode_t) std::strtoul(line + 8, nullptr, 8) & 0777;
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// An ACL in the form the kernel keeps in the extended attributes: a version,
// then entries of a tag, permission bits (two bytes each) and an id (four),
// little-endian.
constexpr std::size_t acl_header = 4, acl_entry = 8;
enum AclTag : unsigned { user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask = 0x10, other = 0x20 };

unsigned two_bytes_at(const std::string &text, std::size_t at) {
    return (unsigned char) text[at] | (unsigned) (unsigned char) text[at + 1] << 8;
}

// The access ACL and mode that a new file takes from its directory's default
// ACL `acl` for the mode `mode`, by the rule of `open`: each class keeps at
// most what the mode gives it, and the mode at most what its class has (the
// mask's, where there is one, stands for the group class). `acl` becomes
// empty where its entries say no more than the mode. False for an ACL of
// another form.
bool masked_default_acl(std::string &acl, mode_t &mode) {
    if (acl.size() < acl_header || (acl.size() - acl_header) % acl_entry != 0)
        return false;
    std::size_t user_at = 0, group_at = 0, mask_at = 0, other_at = 0;
    bool named = false;
    for (std::size_t at = acl_header; at < acl.size(); at += acl_entry) {
        switch (two_bytes_at(acl, at)) {
        case user_obj:
            user_at = at + 2;
            break;
        case user:
        case group:
            named = true;
            break;
        case group_obj:
            group_at = at + 2;
            break;
        case mask:
            mask_at = at + 2;
            break;
        case other:
            other_at = at + 2;
            break;
        default:
            return false;
        }
    }
    const std::size_t class_at = mask_at ? mask_at : group_at;
    if (!user_at || !class_at || !other_at)
        return false;
    mode_t bits = 0;
    for (auto [at, shift] : {std::pair{user_at, 6}, std::pair{class_at, 3}, std::pair{other_at, 0}}) {
        const unsigned kept = two_bytes_at(acl, at) & (mode >> shift) & 7;
        acl[at] = (char) kept;
        acl[at + 1] = 0;
        bits |= (mode_t) kept << shift;
    }
    mode = (mode & ~(mode_t) 0777) | bits;
    if (!named && !mask_at)
        acl.clear();
    return true;
}

}  // namespace

bool read_acl(const char *path, int fd, std::string &out) {
    bool read = read_sized(out, [&](char *buffer, std::size_t size) {
        return path ? ::getxattr(path, ACCESS_ACL, buffer, size) : ::fgetxattr(fd, ACCESS_ACL, buffer, size);
    });
    if (read || errno == ENODATA || errno == ENOTSUP) {
        if (!read)
            out.clear();
        return true;
    }
    return false;
}

bool remove_acl(int fd) { return ::fremovexattr(fd, ACCESS_ACL) == 0 || errno == ENODATA || errno == ENOTSUP; }

bool NewFileRights::give(int fd) const {
    return ::fchmod(fd, mode) == 0 && (acl.empty() || ::fsetxattr(fd, ACCESS_ACL, acl.data(), acl.size(), 0) == 0);
}

NewFileRights new_file_rights(int directory, mode_t mode) {
    NewFileRights rights;
    rights.mode = mode & 07777;
    std::string acl;
    const std::string name = held_name(directory);
    bool found = read_sized(
        acl, [&](char *buffer, std::size_t size) { return ::getxattr(name.c_str(), DEFAULT_ACL, buffer, size); });
    if (!found && errno == ENOENT) {
        // No /proc: the directory opened to be read, a descriptor that
        // answers (one that only names it does not). Where it may not be
        // read, its default ACL cannot be told, and the umask counts.
        const Descriptor readable(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        found = readable && read_sized(acl, [&](char *buffer, std::size_t size) {
                    return ::fgetxattr(readable.get(), DEFAULT_ACL, buffer, size);
                });
    }
    if (found && masked_default_acl(acl, rights.mode)) {
        // A file for its owner alone takes none of the entries, which a
        // later change of its mode would bring to life.
        if ((mode & 077) == 0)
            acl.clear();
        rights.acl = std::move(acl);
    } else {
        rights.mode &= ~current_umask();
    }
    return rights;
}

Taken take_rights(int to, const struct stat &old, const std::string &old_acl, const char *from, int from_fd) {
    // Owner and group as they were; where the owner cannot be kept, at least
    // the group. The attributes follow the owner, whose change may clear some
    // of them; the ACL is the old one, or none where the old file has none.
    // The file is its owner's alone until the old mode is given last.
    if (::fchown(to, old.st_uid, old.st_gid) != 0) {
        [[maybe_unused]] int group_kept = ::fchown(to, (uid_t) -1, old.st_gid);
    }
    if (!copy_attributes(from, from_fd, to))
        return Taken::failed;
    if (old_acl.empty())
        remove_acl(to);
    ::fchmod(to, old.st_mode & 07777);
    // Whatever did not take (an owner or group not ours to give, a set-group-ID
    // bit, an ACL) shows on the new file.
    struct stat now;
    std::string new_acl;
    if (::fstat(to, &now) != 0 || !read_acl(nullptr, to, new_acl))
        return Taken::failed;
    return now.st_uid == old.st_uid && now.st_gid == old.st_gid && (now.st_mode & 07777) == (old.st_mode & 07777) &&
                   new_acl == old_acl
               ? Taken::all
               : Taken::not_all;
}

}  // namespace orvo
