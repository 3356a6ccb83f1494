// The terminating signals while files are written, in plain C++ (POSIX): the
// table of named temporary files that such a signal removes where it ends the
// process, and the writes in place that it waits for until they are whole.
//
// The terminating signals are those that end the process by default and that
// a handler can catch: SIGTERM, SIGINT, SIGHUP, SIGQUIT and SIGPIPE. While a
// named temporary file is in the table or a file is written in place, a
// handler stands in for each of them (where it is not ignored; an ignored
// signal stays ignored). Where the disposition it replaced would end the
// process (the default), the handler removes the temporary files
// (`unlinkat`), puts the default back and raises the signal again; where it
// was a function (Python's own handler, which raises later in the
// interpreter, so that the C++ code unwinds and removes the file), it calls
// that function and removes nothing, unless the function put the default
// back (the handler of another module, which ends the process once this one
// returns). Once nothing needs the handler, each disposition it replaced is
// put back, unless another was set meanwhile.
#pragma once

#include <string>

namespace orvo {

// A named temporary file in the table while this lives (from before the file
// is made until after it is renamed or removed). Where the table is full
// the file is not in it, and is removed only as the code unwinds.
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
};

}  // namespace orvo
