// The project root held open: the directory that a Quorlin's `current_dir`
// named when it was opened, kept in its `_root`.
#include "bindings.hpp"

#include <orvo/files.hpp>

#include <cerrno>
#include <optional>

#include <fcntl.h>

namespace quorlin {

namespace {

// A root held open: a Quorlin's `_root`. It holds no Python object.
struct HeldRoot {
    std::string path;     // the `current_dir` it was opened for
    orvo::Descriptor fd;  // O_PATH
    std::string real;     // its real path when it was opened
    int error = 0;        // why it could not be opened
};

HeldRoot open_root(const std::string &path) {
    HeldRoot held;
    held.path = path;
    nb::gil_scoped_release unlocked;
    if (std::optional<orvo::OpenDirectory> opened = orvo::open_directory(path, O_PATH)) {
        held.fd = std::move(opened->fd);
        held.real = std::move(opened->real);
    } else {
        held.error = errno;
    }
    return held;
}

// The root that the holder `held` holds.
ProjectRoot root_in(nb::object held) {
    const HeldRoot &opened = nb::cast<const HeldRoot &>(held);
    ProjectRoot root;
    root.path = opened.path;
    root.fd = opened.fd.get();
    root.error = opened.error;
    if (root.fd >= 0)
        root.real = orvo::real_path_of(root.fd).value_or(opened.real);  // where it lies now
    root.holder = std::move(held);
    return root;
}

}  // namespace

ProjectRoot project_root_of(nb::handle self) {
    const std::string path = project_root(self);
    nb::object held = nb::getattr(self, "_root", nb::none());
    if (!nb::isinstance<HeldRoot>(held) || nb::cast<const HeldRoot &>(held).path != path ||
        !nb::cast<const HeldRoot &>(held).fd) {
        held = nb::cast(open_root(path), nb::rv_policy::move);  // a root named anew, or not yet open
        self.attr("_root") = held;
    }
    return root_in(std::move(held));
}

ProjectRoot open_project_root(const std::string &path) {
    return root_in(nb::cast(open_root(path), nb::rv_policy::move));
}

void register_root(QuorlinClass &cls) {
    nb::class_<HeldRoot>(cls, "_Root",
                         "The project root held open: the directory that current_dir named when it was opened.");
}

}  // namespace quorlin
