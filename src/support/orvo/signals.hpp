// The terminating signals while files are written, in plain C++ (POSIX): the
// table of named temporary files that such a signal removes where it ends the
// process, and the writes in place that it waits for until they are whole.
//
// The terminating signals are those that end the process by default and that
// a handler can catch: SIGTERM, SIGINT, SIGHUP, SIGQUIT and SIGPIPE. While a
// named temporary file is in the table or a file is written in place, one
// handler stands in for each of them (where it is not ignored; an ignored
// signal stays ignored). Where the disposition it replaced would end the
// process (the default), the handler removes the temporary files that this
// process put in the table (`unlinkat`), puts the default back and raises the
// signal again; where it was a function (Python's own handler, which raises
// later in the interpreter, so that the C++ code unwinds and removes the
// file), it calls that function and removes nothing, unless the function put
// the default back (a handler that ends the process once this one returns).
// Once nothing needs the handler, each disposition it replaced is put back,
// unless another was set meanwhile.
#pragma once

#include <string>

namespace orvo {

struct SignalChain;  // below

// A named temporary file in the table while this lives (from before the file
// is made until after it is renamed or removed). Only the process that adds
// it removes it on a signal: a child forked meanwhile, ended by a signal,
// removes nothing of its parent's. Where the table is full the file is not
// in it, and is removed only as the code unwinds.
class TemporaryName {
public:
    TemporaryName() = default;
    TemporaryName(const TemporaryName &) = delete;
    TemporaryName &operator=(const TemporaryName &) = delete;
    ~TemporaryName() { remove(); }

    // The entry `name` of the directory open at `directory` (which must stay
    // open while the name is in the table), in place of any added before.
    void add(int directory, const std::string &name);
    void remove();

private:
    const SignalChain *chain_ = nullptr;  // the one the name was added to
    int slot_ = -1;
};

// The terminating signals held while this lives: a file is being written in
// place, and a signal that would end the process (or run a handler that ends
// it) would leave it neither old nor new. A signal that comes to any thread
// meanwhile is delivered to the process once the last such writing is done,
// as it would have been delivered, after the dispositions are put back.
// (SIGKILL cannot be held.)
class SignalsHeld {
public:
    SignalsHeld();
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;
    ~SignalsHeld();

private:
    const SignalChain *chain_;
};

// The table, the handler and the dispositions it stands in for are one per
// process. Every extension module links a copy of the core of its own, and
// two handlers that each stood in for the other would pass a signal back and
// forth without end; so the copies share one: each copy's operations go
// through a `SignalChain`, its own until it uses another's. The support
// library publishes the first module's chain as the modules load and points
// every other copy at it (see `translate_errors` in python.hpp). The chain's
// layout is that of one build: one chain is used only by copies of the same
// build (`SIGNAL_CHAIN_NAME`).
struct SignalChain {
    int (*add)(int directory, const char *name);  // a slot of the table, or -1
    void (*remove)(int slot);
    void (*hold)();
    void (*release)();
};

inline constexpr const char *SIGNAL_CHAIN_NAME = "orvo.signal_chain.1";

// This copy's own chain, and the one its operations go through from now on.
const SignalChain &own_signal_chain();
void use_signal_chain(const SignalChain &chain);

}  // namespace orvo
