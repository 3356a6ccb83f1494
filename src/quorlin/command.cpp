// The command run_quorlin: the task, the mode menu, the diff of the review
// modes, the pipeline, and the result with its actions (copy and cancel
// here; save and retry in actions.cpp).
#include "command.hpp"
#include "prompts.hpp"

#include <algorithm>
#include <iterator>

namespace quorlin {

namespace {

// Runs the interactive command. It asks for a task, then a mode from `choose_mode`, and for a
// review mode it fetches a git diff first. Review modes go through `request_pipeline` with that
// diff fixed; every other mode calls the enhancer's `enhance_prompt`. The result then loops
// through actions: copy and cancel end it, `save_answer` ends it, and a successful `retry`
// replaces `run.enhanced_prompt` and shows it again. A Python error prints and ends as failed; an
// interrupt prints a cancel line and ends as done.
constexpr std::size_t frame_width = 60;

struct ModeRow {
    const char *key, *mode;
};

// The row order is the menu order, and digit k selects row k-1. The seven rows must match the
// "[1/.../7]" prompt and the '1'..'7' check in `choose_mode`.
constexpr ModeRow mode_rows[] = {
    {"quorlin_mode_detailed", "detailed"},       {"quorlin_mode_concise", "concise"},
    {"quorlin_mode_question", "question"},       {"quorlin_mode_question_concise", "question_concise"},
    {"quorlin_mode_diff_review", "diff_review"}, {"quorlin_mode_diff_review_concise", "diff_review_concise"},
    {"quorlin_mode_code_search", "code_search"},
};

// The diff of a review mode, staged first; nothing after a message when
// there are no changes.
std::optional<nb::object> review_diff() {
    orvo::print_after_blank(text("quorlin_getting_git_diff"));
    const std::optional<nb::object> diff = staged_or_unstaged_diff(true);
    if (!diff)
        return std::nullopt;
    const std::string lines = orvo::to_utf8(*diff);
    // Counts newlines plus one, so a diff "a\nb\n" is reported as 3 lines.
    const std::size_t count = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) + 1;
    orvo::print_after_blank(text("quorlin_diff_summary", count));
    return diff;
}

void show_result(nb::handle answer) {
    orvo::frame(text("quorlin_result"), frame_width);
    orvo::print(orvo::visible_text(answer));
    orvo::print("\n" + orvo::rule('=', frame_width));
}

orvo::Ending copy_answer(nb::handle answer) {
    nb::object clipboard;
    try {
        // Only an ImportError becomes the install message; any other error propagates to the
        // `guard` in `command`.
        clipboard = orvo::module("pyperclip");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ImportError))
            throw;
        say("quorlin_pyperclip_not_installed");
        say("quorlin_manual_copy");
        return orvo::Ending::failed;
    }
    clipboard.attr("copy")(answer);
    say("quorlin_copied");
    return orvo::Ending::done;
}

orvo::Ending steps(Run &run) {
    const std::string prompt =
        orvo::ask_trimmed(orvo::joined({nb::str("\n"), text("quorlin_prompt_label"), nb::str(" ")}));
    // An empty task after trimming is a normal end, not a failure.
    if (prompt.empty()) {
        say("quorlin_empty_prompt");
        return orvo::Ending::done;
    }
    run.user_prompt = orvo::to_str(prompt);
    nb::str mode = choose_mode();
    nb::object git_diff = nb::str("");
    const bool review = is_review_mode(orvo::to_utf8(mode));
    if (review) {
        std::optional<nb::object> diff = review_diff();
        // `review_diff` has already printed why, so this just ends the command as done.
        if (!diff)
            return orvo::Ending::done;  // no changes to review
        git_diff = *diff;
    }

    if (review) {
        // With the default rules, `reads_without_choice` and `needs_contents` stay false.
        PipelineRules rules;  // no file chosen ends it; files that cannot be read leave the request without them
        rules.diff = [&] { return git_diff; };
        run.enhanced_prompt = request_pipeline(run.enhancer, run.user_prompt, mode, rules);
    } else {
        run.enhanced_prompt = run.enhancer.attr("enhance_prompt")(run.user_prompt, mode);
    }
    // None and any falsy answer, such as an empty text, count as failed.
    if (run.enhanced_prompt.is_none() || !orvo::truthy(run.enhanced_prompt)) {
        orvo::print_after_blank(text("quorlin_failed"));
        return orvo::Ending::failed;
    }

    for (;;) {
        show_result(run.enhanced_prompt);
        const std::string choice =
            orvo::ask(orvo::joined({nb::str("\n"), text("quorlin_action_prompt"), nb::str(" [Y/n/t/r]: ")}));
        // An empty answer counts as yes and copies.
        if (orvo::one_of(choice, {"y", "yes", ""}))
            return copy_answer(run.enhanced_prompt);
        if (orvo::one_of(choice, {"n", "no"})) {
            say("quorlin_cancelled");
            return orvo::Ending::done;
        }
        if (choice == "t")
            return save_answer(run);
        // A failed retry ends the command, while a successful one shows the new answer at the top
        // of the loop.
        if (choice == "r") {
            if (!retry(run))
                return orvo::Ending::failed;
            continue;
        }
        say("invalid_choice");
    }
}

orvo::Ending command() {
    Run run;
    // The Quorlin is built before `on_interrupt` and `guard`, so an error while constructing it
    // reaches the caller unprinted.
    run.enhancer = self().attr("Quorlin")();
    orvo::frame(text("quorlin_title"), frame_width);
    say("quorlin_input_prompt");
    return orvo::on_interrupt(
        [&] {
            return orvo::guard([&] { return steps(run); },
                               [](nb::python_error &error) {
                                   orvo::print_after_blank(text("error_colon", orvo::error_text(error)));
                                   return orvo::Ending::failed;
                               });
        },
        [](nb::python_error &) {
            orvo::print_after_blank(text("program_cancelled"));
            return orvo::Ending::done;  // the user's own choice
        });
}

// The Ending is dropped, so Python's `run_quorlin` returns None whatever happened.
void run_quorlin() { command(); }

void main_entry() {
    orvo::set_language_from_env();
    // Looked up on the module, so a replaced `run_quorlin` is the one that runs.
    self().attr("run_quorlin")();
}

orvo::Ending script_entry() {
    orvo::set_language_from_env();
    return command();
}

}  // namespace

nb::str choose_mode() {
    orvo::print_after_blank(text("quorlin_mode_selection"));
    for (std::size_t k = 0; k < std::size(mode_rows); ++k)
        orvo::print(orvo::joined(std::to_string(k + 1) + ". ", text(mode_rows[k].key)));
    for (;;) {
        const std::string answer = orvo::ask_trimmed(
            orvo::joined({nb::str("\n"), text("quorlin_mode_prompt"), nb::str(" [1/2/3/4/5/6/7]: ")}));
        // Empty input picks the first row, "detailed".
        if (answer.empty())
            return nb::str(mode_rows[0].mode);
        if (answer.size() == 1 && answer[0] >= '1' && answer[0] <= '7')
            return nb::str(mode_rows[answer[0] - '1'].mode);
        say("invalid_choice");
    }
}

// `tell` only controls the printed messages; the retry in actions.cpp passes false to stay silent.
std::optional<nb::object> staged_or_unstaged_diff(bool tell) {
    const auto usable = [](nb::handle diff) {
        // A result that is not a str, or that is only whitespace, counts as no changes.
        return PyUnicode_Check(diff.ptr()) && !orvo::strip(orvo::to_utf8(diff)).empty();
    };
    const auto told = [tell](const char *key) {
        if (tell)
            say(key);
    };
    nb::module_ module = self();
    nb::object staged = module.attr("get_staged_changes")();
    // Staged changes win, and unstaged changes are asked for only when the staged ones are
    // unusable.
    if (usable(staged)) {
        told("quorlin_found_staged_changes");
        return staged;
    }
    told("quorlin_no_staged_changes");
    nb::object unstaged = module.attr("get_unstaged_changes")();
    if (!usable(unstaged)) {
        told("quorlin_no_git_changes");
        return std::nullopt;
    }
    told("quorlin_found_unstaged_changes");
    return unstaged;
}

void register_command(nb::module_ &m) {
    m.def("run_quorlin", &run_quorlin, nb::sig("def run_quorlin() -> None"),
          "Command: ask for a task or question and a mode, have the chat model choose and read the relevant "
          "files (and the git diff in the review modes), show the answer, then copy it, save it as Markdown, "
          "retry or cancel.");
    m.def("main", &main_entry, nb::sig("def main() -> None"),
          "Stand-alone entry: the interface language from ORVO_LANG, then run_quorlin().");
    // `script_entry` returns the command's Ending, whereas `main` goes through the module's
    // `run_quorlin`, which discards it.
    orvo::def_script(m, script_entry);
}

}  // namespace quorlin
