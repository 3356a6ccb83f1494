// A file replaced by this module's own copy of the core while Python code
// runs: a second module that writes at the same time as another, for the
// tests of what the copies of the core share in one process.
#include "bindings.hpp"

#include <orvo/replace.hpp>

namespace orvo_testing {

using namespace nb::literals;

namespace {

void replace_file_while(nb::handle path, nb::handle content, nb::handle step) {
    orvo::FileReplacement file(orvo::arg_path(path, "path"));
    file.write(orvo::to_utf8_strict(orvo::arg_pystr(content, "content")));
    step();
    file.commit();
}

}  // namespace

void register_replacement(nb::module_ &m) {
    m.def("replace_file_while", &replace_file_while,
          nb::sig("def replace_file_while(path: str | os.PathLike, content: str, step: Callable) -> None"), "path"_a,
          "content"_a, "step"_a,
          "Replace the file at `path` by `content`, calling `step()` before the new content takes the name.");
}

}  // namespace orvo_testing
