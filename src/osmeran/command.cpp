// The injection command: the comment document of the working directory,
// written into the sources after the user has typed the confirmation word.
#include "bindings.hpp"

#include <orvo/dialogue.hpp>

#include <string>

namespace osmeran {

namespace {

// Prints the warning block, then asks until an answer fits. Only "CONFIRM" exactly, after trimming
// and in capitals, returns true, so "confirm" is not accepted. Any case of "cancel", "c", "no" or
// "n" returns false. Any other answer prints the invalid-confirmation text and asks again.
bool show_warning_and_get_confirmation() {
    orvo::frame(orvo::joined("\u26A0\uFE0F  ", text("warning_title").attr("upper")()), 80);
    orvo::print(text("warning_message"));
    orvo::print();
    for (nb::handle detail : text("warning_details"))
        orvo::print(orvo::joined("  ", detail));
    orvo::print();
    orvo::print(text("backup_recommendation"));
    orvo::print();
    for (;;) {
        std::string choice = orvo::ask_trimmed(text("warning_prompt"));
        if (choice == "CONFIRM")
            return true;
        if (orvo::one_of(orvo::lower(choice), {"cancel", "c", "no", "n"}))
            return false;
        orvo::print(text("invalid_confirmation"));
    }
}

// The errors of an injection, the first five of them; failed when there are any.
orvo::Ending print_errors(nb::handle errors) {
    nb::list shown = nb::steal<nb::list>(PySequence_List(errors.ptr()));  // a copy: printing runs Python code
    // PySequence_List yields null when `errors` cannot be turned into a list, for example when it
    // is not iterable; the pending Python error is rethrown here.
    if (!shown.is_valid())
        throw nb::python_error();
    std::size_t count = shown.size();
    if (count == 0)
        return orvo::Ending::done;
    orvo::print("\n\u26A0\uFE0F  发生 " + std::to_string(count) + " 个错误:");
    // At most five errors are printed. With 8 errors, the first five get a bullet each and a last
    // line counts the remaining 3.
    for (std::size_t i = 0; i < count && i < 5; ++i)
        orvo::print(orvo::joined("  \u2022 ", orvo::visible_text(shown[i])));
    if (count > 5)
        orvo::print("  \u2022 ... 还有 " + std::to_string(count - 5) + " 个错误");
    return orvo::Ending::failed;
}

// The whole command runs inside orvo::guard, so a Python error raised at any step is printed by
// the second lambda and ends the command as failed. The steps are: find the document, load it,
// count it, confirm, inject, then report.
orvo::Ending injection() {
    return orvo::guard(
        [] {
            nb::object base = orvo::module("pathlib").attr("Path")(orvo::path_to_str(orvo::working_directory()));
            nb::object path = base / nb::str(".orvo") / nb::str("comments.json");
            // Only existence is checked; without the document the command ends failed before any
            // injector is built.
            if (!orvo::truthy(orvo::module("os").attr("path").attr("exists")(path))) {
                orvo::print(text("no_comments_file_found"));
                return orvo::Ending::failed;
            }
            orvo::print(text("comment_file_path", orvo::visible_text(path)));
            orvo::print(text("reading_comments_file"));
            nb::object injector = orvo::module("osmeran").attr("Osmeran")();
            nb::object document = injector.attr("load_comments_from_json")(path);
            // load_comments_from_json gives None for a missing, unreadable or non-array document;
            // an empty array is treated as a failed load too.
            if (document.is_none() || (PyList_Check(document.ptr()) && nb::len(document) == 0)) {
                orvo::print(orvo::joined("\u274C ", text("comment_injection_error", "Failed to load comments data")));
                return orvo::Ending::failed;
            }
            // Counting goes through element_of and entries_of, so a non-dict element or a
            // 'comments' that is not a list raises TypeError here, before the warning is shown.
            std::size_t files = 0, comments = 0;
            for (nb::handle element : document) {
                ++files;
                comments += entries_of(element_of(element)).size();
            }
            orvo::print("\n\U0001F4CA 将处理 " + std::to_string(files) + " 个文件中的 " + std::to_string(comments) +
                        " 个注释");
            // A cancelled run ends as done, not as failed.
            if (!show_warning_and_get_confirmation()) {
                orvo::print(text("operation_cancelled"));
                return orvo::Ending::done;
            }
            orvo::print_after_blank(text("injecting_comments"));
            // `base` is the directory the document was found under, so every file the document
            // names is opened below it.
            nb::object stats = injector.attr("inject_comments")(document, base);
            orvo::print_after_blank(text("comment_injection_complete"));
            orvo::print(text("files_modified_count", stats["files_modified"]));
            orvo::print(text("comments_injected_count", stats["comments_injected"]));
            nb::object skipped = stats["skipped_multiline"];
            if (skipped > nb::int_(0))
                orvo::print(orvo::joined("跳过多行注释: ", skipped));
            // The ending comes from the errors alone: done when there are none, failed otherwise,
            // even when comments were written.
            return print_errors(stats["errors"]);
        },
        [](nb::python_error &error) {
            orvo::print(orvo::joined("\u274C ", text("comment_injection_error", orvo::error_text(error))));
            return orvo::Ending::failed;
        });
}

// The Ending is dropped, so Python callers of this function get None.
void inject_comments_from_files() { injection(); }

}  // namespace

void register_command(nb::module_ &m) {
    m.def("show_warning_and_get_confirmation", &show_warning_and_get_confirmation,
          nb::sig("def show_warning_and_get_confirmation() -> bool"),
          "Show the danger warning and ask until the user types CONFIRM (True) or a cancel word (False).");
    m.def("inject_comments_from_files", &inject_comments_from_files,
          nb::sig("def inject_comments_from_files() -> None"),
          "Write the comments of .orvo/comments.json into the sources after the typed confirmation.");
    // "main" is bound to the same function as inject_comments_from_files, while def_script
    // receives the Ending-returning `injection`.
    m.def("main", &inject_comments_from_files, nb::sig("def main() -> None"),
          "Run the comment injection command once.");
    orvo::def_script(m, injection);
}

}  // namespace osmeran
