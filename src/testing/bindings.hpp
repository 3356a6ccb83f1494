// The test-only module _orvo_testing, registered by module.cpp.
#pragma once

#include <orvo/python.hpp>

namespace orvo_testing {

namespace nb = nanobind;

void register_definitions(nb::module_ &m);  // the definition finder beside `re`
void register_comments(nb::module_ &m);     // the comment matcher beside `re`
void register_injection(nb::module_ &m);    // comment injection's outcomes and why entries are refused
void register_replacement(nb::module_ &m);  // a file replaced while Python code runs

}  // namespace orvo_testing
