// The commit, push and hard-reset commands.
#include "bindings.hpp"
#include "message.hpp"

namespace trelwick {

namespace {

// Text holding only whitespace counts as blank, so a diff of bare newlines means no changes.
bool blank(nb::handle value) { return orvo::strip(orvo::to_utf8(value)).empty(); }

// ------------------------------------------------------------------- commit

void commit_steps() {
    // Steps such as `get_staged_changes` are looked up on the module at each call, so whatever is
    // assigned to that attribute from Python is what runs.
    nb::module_ module = self();
    orvo::print("正在检查更改...");
    nb::object staged = module.attr("get_staged_changes")();
    // None ends the command with only the pause. An empty or blank text goes on to the check for
    // unstaged changes instead.
    if (staged.is_none())
        return pause();
    if (blank(staged)) {
        say("git_commit_no_staged_changes");
        nb::object unstaged = module.attr("get_unstaged_changes")();
        if (unstaged.is_none())
            return pause();
        if (blank(unstaged)) {
            say("git_commit_no_changes");
            return pause();
        }
        say("git_commit_found_unstaged");
        orvo::print(orvo::visible_text(unstaged));
        if (!orvo::is_yes(orvo::ask(text("git_commit_stage_all_question")))) {
            say("git_commit_cancelled");
            return pause();
        }
        orvo::print("正在暂存所有更改...");
        // The staging result is judged by truthiness, and a false value stops with the pause.
        if (!orvo::truthy(module.attr("stage_all_changes")()))
            return pause();
        // Staged changes are read again after staging, because the commit needs the staged diff
        // and it may still be None or blank.
        staged = module.attr("get_staged_changes")();
        if (staged.is_none() || blank(staged)) {
            say("git_commit_no_changes");
            return pause();
        }
    }
    nb::object diff_content = staged;
    orvo::print(orvo::joined("发现以下更改：\n", orvo::visible_text(diff_content)) + nb::str("\n"));

    nb::object commit_message;
    // The outer loop produces a new message for the same diff until one is accepted. The inner
    // loop asks again after invalid input, and "r" leaves only the inner loop with `accepted`
    // still false, which triggers regeneration. An empty answer accepts.
    for (bool accepted = false; !accepted;) {
        commit_message = module.attr("generate_commit_message")(diff_content);
        if (commit_message.is_none()) {
            say("git_commit_cancelled");
            return pause();
        }
        orvo::print_after_blank(text("git_commit_message_generated"));
        orvo::print(orvo::rule('-', 40));
        orvo::print(orvo::visible_text(commit_message));
        orvo::print(orvo::rule('-', 40));
        for (;;) {
            std::string choice = orvo::ask(text("git_commit_prompt_accept"));
            if (orvo::one_of(choice, {"", "y", "yes"})) {
                accepted = true;
                break;
            }
            if (orvo::one_of(choice, {"n", "no"})) {
                say("git_commit_cancelled");
                return pause();
            }
            if (orvo::one_of(choice, {"r", "regenerate"})) {
                say("git_commit_message_regenerated");
                break;
            }
            say("invalid_menu_choice");
        }
    }

    // The message is appended as its own list element rather than through a shell, so quotes and
    // newlines in it reach git unchanged.
    nb::list args = git_args({"git", "commit", "-m"});
    args.append(commit_message);
    // Errors other than git's exit failure are rethrown and reach the handler in `commit_changes`.
    // A git failure prints its stderr text and yields None, which ends the command with the pause.
    nb::object result = orvo::guard([&] { return run_git(args, Output::utf8); },
                                    [](nb::python_error &error) -> nb::object {
                                        if (!is_git_failure(error))
                                            throw;
                                        orvo::print(text("git_commit_error", git_error_text(error)));
                                        return nb::none();
                                    });
    if (result.is_none())
        return pause();
    orvo::print_after_blank(text("git_commit_success"));
    show_git_output(result);
    orvo::print();
    if (orvo::is_yes(orvo::ask(text("git_commit_push_question")))) {
        module.attr("push_to_remote")();
        // `push_to_remote` is taken from the module, and the early return avoids a second pause.
        return;  // the push dialogue ends with its own pause
    }
    pause();
}

void commit_changes() {
    orvo::frame(text("git_commit"), 60);
    // Every Python error escaping `commit_steps` is printed with `error_text` and followed by the
    // pause, so each path ends with one pause.
    orvo::guard(commit_steps, [](nb::python_error &error) {
        orvo::print(text("git_commit_error", orvo::error_text(error)));
        pause();
    });
}

// --------------------------------------------------------------------- push

void push_steps() {
    orvo::print("正在检查远程仓库配置...");
    // `push_steps` has no handler of its own. With `check` set, a non-zero exit raises
    // `CalledProcessError`, which reaches `push_to_remote`'s handler.
    nb::object listing = run_git(git_args({"git", "remote", "-v"}), Output::utf8);
    nb::object remotes = listing.attr("stdout");
    if (blank(remotes)) {
        say("git_push_no_remote");
        return pause();
    }
    say("git_push_remote_found");
    orvo::print(orvo::visible_text(remotes));
    if (!orvo::is_yes(orvo::ask(text("git_push_confirm")))) {
        say("git_push_cancelled");
        return pause();
    }
    say("git_pushing");
    nb::object result = run_git(git_args({"git", "push"}), Output::utf8);
    say("git_push_success");
    show_git_output(result);
    pause();
}

void push_to_remote() {
    orvo::frame(text("git_push_to_remote"), 60);
    orvo::guard(push_steps, [](nb::python_error &error) {
        // `report_text` gives git's stderr, or a fixed message when git cannot be started. A hint
        // is looked up only for git failures, matched against the lowercased message.
        nb::str error_msg = report_text(error);
        orvo::print(text("git_push_error", error_msg));
        if (is_git_failure(error))
            if (const char *hint = push_hint(orvo::lower(orvo::to_utf8(error_msg))))
                say(hint);
        pause();
    });
}

// --------------------------------------------------------------- hard reset

void reset_to_last_commit() {
    orvo::frame(text("git_reset_warning"), 60);
    // Only these exact answers confirm. Anything else, including an empty answer, cancels, unlike
    // the commit prompt, where an empty answer accepts.
    if (orvo::one_of(orvo::ask(text("git_reset_confirm")), {"y", "yes", "是"})) {
        orvo::guard(
            [] {
                // `Output::locale` decodes git's output with Python's default text encoding
                // instead of forcing UTF-8.
                nb::object result = run_git(git_args({"git", "reset", "--hard", "HEAD"}), Output::locale);
                say("git_reset_success");
                show_git_output(result);
            },
            [](nb::python_error &error) { orvo::print(text("git_reset_error", report_text(error))); });
    } else {
        say("git_reset_cancelled");
    }
    // Reached after success, failure and cancellation alike.
    pause();
}

}  // namespace

void register_commands(nb::module_ &m) {
    m.def("commit_changes", &commit_changes, nb::sig("def commit_changes() -> None"),
          "Command: show the staged changes (offering to stage everything), have a commit message written, "
          "accept, regenerate or cancel it, commit, and offer to push.");
    m.def("push_to_remote", &push_to_remote, nb::sig("def push_to_remote() -> None"),
          "Command: show the remotes, ask for confirmation and run 'git push', with a hint after a failure.");
    m.def("reset_to_last_commit", &reset_to_last_commit, nb::sig("def reset_to_last_commit() -> None"),
          "Command: after a warning and a typed confirmation (y, yes or 是), discard all uncommitted changes "
          "with 'git reset --hard HEAD'.");
}

}  // namespace trelwick
