// The terminating signals while files are written: a named temporary file
// that only the process that named it removes, and signals held while a file
// is written in place only in the process that writes it.
#include "check.hpp"
#include "scratch.hpp"

#include "orvo/files.hpp"
#include "orvo/signals.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Whether the process `child` ended by `number`.
bool ended_by(pid_t child, int number) {
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == number;
}

}  // namespace

TEST(a_temporary_file_is_removed_by_the_signal_that_ends_its_owner_and_never_by_a_forked_child) {
    scratch::Directory dir;
    scratch::write(dir / "temporary", "x");
    int pipe_ends[2];
    CHECK(::pipe(pipe_ends) == 0);
    const pid_t owner = ::fork();
    if (owner == 0) {
        const orvo::Descriptor folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
        orvo::TemporaryName name;
        name.add(folder.get(), "temporary");
        const pid_t child = ::fork();
        if (child == 0) {
            ::raise(SIGTERM);
            ::_exit(0);
        }
        // The child ended by its signal, the file still there: "1".
        const char kept = ended_by(child, SIGTERM) && scratch::exists(dir / "temporary") ? '1' : '0';
        [[maybe_unused]] ssize_t put = ::write(pipe_ends[1], &kept, 1);
        ::raise(SIGTERM);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    char kept = 0;
    CHECK(::read(pipe_ends[0], &kept, 1) == 1);
    ::close(pipe_ends[0]);
    CHECK_EQ(kept, '1');
    CHECK(ended_by(owner, SIGTERM));
    CHECK(!scratch::exists(dir / "temporary"));
}

TEST(a_child_forked_while_a_file_is_written_in_place_ends_by_its_signal_at_once) {
    // Another thread writes in place (the signals held); the forked child has
    // no such writing, and its signal ends it then, not never.
    std::atomic<bool> holding{false}, done{false};
    std::thread writing([&] {
        const orvo::SignalsHeld held;
        holding = true;
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!holding)
        std::this_thread::yield();
    const pid_t child = ::fork();
    if (child == 0) {
        ::raise(SIGTERM);
        ::_exit(0);
    }
    CHECK(ended_by(child, SIGTERM));
    done = true;
    writing.join();
}
