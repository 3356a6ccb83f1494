#include "orvo/signals.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace orvo {

namespace {

constexpr int terminating[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE};
constexpr int signal_count = sizeof terminating / sizeof terminating[0];

int index_of(int number) {
    int index = 0;
    while (index + 1 < signal_count && terminating[index] != number)
        ++index;
    return index;
}

// The named temporary files in use, for the handler to remove where the
// signal ends the process: a fixed table that the handler reads without
// taking a lock or allocating (async-signal-safe). A slot is free, taken
// (being filled, emptied, or claimed by the handler), or ready; it names the
// process that filled it.
enum SlotState : int { free_slot, taken_slot, ready_slot };

struct Slot {
    std::atomic<int> state{free_slot};
    pid_t owner = 0;
    int directory = -1;
    char name[NAME_MAX + 1] = {};
};

constexpr int registry_size = 64;
Slot registry[registry_size];

// The files written in place at this moment (from the room reserved until
// the whole new content and length are there) by the process `writer`, and
// the signals that came meanwhile, one bit each, to be delivered once the
// last of them is whole. A child forked meanwhile writes none of them.
std::atomic<int> writing{0};
std::atomic<unsigned> held_signals{0};
std::atomic<pid_t> writer{0};

// Who changes the handlers and their users (the temporary files and the
// writings in place): never the handler itself.
std::mutex registry_lock;
int users = 0;
struct sigaction previous[signal_count];
bool installed[signal_count] = {};

// Remove every ready temporary file of this process (async-signal-safe).
void remove_registered() {
    const pid_t self = ::getpid();
    for (Slot &slot : registry) {
        int ready = ready_slot;
        if (!slot.state.compare_exchange_strong(ready, taken_slot))
            continue;
        if (slot.owner == self)
            ::unlinkat(slot.directory, slot.name, 0);
        else
            slot.state.store(ready_slot);  // the parent's, copied by a fork: not this process's to remove
    }
}

// What the disposition that the handler stands in for does with the signal.
// Where it is a function (Python's own handler, which raises later in the
// interpreter, where the files are removed as the C++ code unwinds), it is
// called and nothing is removed, unless the function put the default back:
// it ends the process once this handler returns, and the files are removed
// too. Where it is the default, which ends the process, the files are
// removed first; then the default is put back and the signal raised again,
// to end the process as it would have ended.
void pass_on(int number, siginfo_t *info, void *context) {
    const struct sigaction &before = previous[index_of(number)];
    const bool function = (before.sa_flags & SA_SIGINFO) ? before.sa_sigaction != nullptr
                                                         : before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN;
    if (function) {
        if (before.sa_flags & SA_SIGINFO)
            before.sa_sigaction(number, info, context);
        else
            before.sa_handler(number);
        struct sigaction now;
        if (::sigaction(number, nullptr, &now) == 0 && now.sa_handler == SIG_DFL)
            remove_registered();
    } else if (before.sa_handler == SIG_DFL) {
        remove_registered();
        ::sigaction(number, &before, nullptr);
        ::raise(number);  // blocked while this handler runs: it ends the process on its return
    }
}

// The handler, in whichever thread the signal comes to. While a file is
// written in place, the signal is only noted, for the writing to deliver
// once it is done; where the writing ended meanwhile (and has not taken the
// note), it is passed on at once.
void on_terminating_signal(int number, siginfo_t *info, void *context) {
    const int saved = errno;
    if (writing.load() > 0 && writer.load() == ::getpid()) {
        const unsigned bit = 1u << index_of(number);
        held_signals.fetch_or(bit);
        if (writing.load() > 0 || !(held_signals.fetch_and(~bit) & bit)) {
            errno = saved;
            return;
        }
    }
    pass_on(number, info, context);
    errno = saved;
}

bool is_ours(const struct sigaction &action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_terminating_signal;
}

// Put the handler in place of each disposition that is not SIG_IGN (which
// stays: the signal is ignored as before). In place of the default, whose
// signal no call was ever interrupted by, calls interrupted by a signal that
// is held go on. Under `registry_lock`.
void install_handler() {
    for (int i = 0; i < signal_count; ++i) {
        struct sigaction now;
        if (::sigaction(terminating[i], nullptr, &now) != 0 ||
            (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) || is_ours(now))
            continue;
        previous[i] = now;
        const bool by_default = !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL;
        struct sigaction ours {};
        ours.sa_sigaction = on_terminating_signal;
        ours.sa_mask = now.sa_mask;
        ours.sa_flags = SA_SIGINFO | (by_default ? SA_RESTART : now.sa_flags & (SA_RESTART | SA_ONSTACK));
        installed[i] = ::sigaction(terminating[i], &ours, nullptr) == 0;
    }
}

// Put back each disposition that the handler replaced, unless another has
// been set meanwhile (Python's `signal.signal`), which stays. Under
// `registry_lock`.
void remove_handler() {
    for (int i = 0; i < signal_count; ++i) {
        struct sigaction now;
        if (installed[i] && ::sigaction(terminating[i], nullptr, &now) == 0 && is_ours(now))
            ::sigaction(terminating[i], &previous[i], nullptr);
        installed[i] = false;
    }
}

// One more user of the handler: it is put in place for the first.
void add_user() {
    std::lock_guard<std::mutex> lock(registry_lock);
    if (users++ == 0)
        install_handler();
}

// One user less: the dispositions are put back after the last.
void remove_user() {
    std::lock_guard<std::mutex> lock(registry_lock);
    if (--users == 0)
        remove_handler();
}

// ------------------------------------------------- this copy's chain

int add_temporary(int directory, const char *name) {
    const std::size_t size = std::strlen(name);
    if (size > NAME_MAX)
        return -1;
    for (int i = 0; i < registry_size; ++i) {
        int free = free_slot;
        if (!registry[i].state.compare_exchange_strong(free, taken_slot))
            continue;
        registry[i].owner = ::getpid();
        registry[i].directory = directory;
        std::memcpy(registry[i].name, name, size + 1);
        registry[i].state.store(ready_slot);
        add_user();
        return i;
    }
    return -1;
}

void remove_temporary(int slot) {
    registry[slot].state.store(free_slot);
    remove_user();
}

void hold_signals() {
    std::lock_guard<std::mutex> lock(registry_lock);
    if (users++ == 0)
        install_handler();
    if (const pid_t self = ::getpid(); writer.load() != self) {
        // The first of this process: what it counted before was a parent's.
        writing.store(0);
        held_signals.store(0);
        writer.store(self);
    }
    writing.fetch_add(1);
}

void release_signals() {
    const unsigned held = writing.fetch_sub(1) == 1 ? held_signals.exchange(0) : 0;
    remove_user();
    for (int i = 0; i < signal_count; ++i)
        if (held & (1u << i))
            ::kill(::getpid(), terminating[i]);
}

constexpr SignalChain own_chain{add_temporary, remove_temporary, hold_signals, release_signals};
std::atomic<const SignalChain *> chain{&own_chain};

}  // namespace

const SignalChain &own_signal_chain() { return own_chain; }

void use_signal_chain(const SignalChain &used) { chain.store(&used); }

void TemporaryName::add(int directory, const std::string &name) {
    remove();
    if (name.find('\0') != std::string::npos)
        return;
    chain_ = chain.load();
    slot_ = chain_->add(directory, name.c_str());
}

void TemporaryName::remove() {
    if (slot_ < 0)
        return;
    chain_->remove(slot_);
    slot_ = -1;
}

SignalsHeld::SignalsHeld() : chain_(chain.load()) { chain_->hold(); }

SignalsHeld::~SignalsHeld() { chain_->release(); }

}  // namespace orvo
