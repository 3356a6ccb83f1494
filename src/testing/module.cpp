/*
 * Builds the test-only module: error translation first, then the four registrations, then
 * `publish` and `define_all`.
 */
#include "bindings.hpp"

NB_MODULE(_orvo_testing, m) {
    orvo::translate_errors();
    m.doc() = "Test-only (ORVO_TESTING=ON): the native engines' work on a text, for the tests against re "
              "and the benchmarks.";
    orvo_testing::register_definitions(m);
    orvo_testing::register_comments(m);
    orvo_testing::register_injection(m);
    orvo_testing::register_replacement(m);
    orvo::publish(m);
    orvo::define_all(m);
}
