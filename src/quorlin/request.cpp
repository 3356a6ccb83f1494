// The mode request (the final chat request, under the loading animation) and
// the pipeline of a request: `enhance_prompt`'s, the review modes' and the
// retry's, each by its own rules.
#include "bindings.hpp"
#include "prompts.hpp"

namespace quorlin {

using namespace nb::literals;

namespace {

// The mode request with `client`: the trimmed answer, or None after a
// printed message.
nb::object send_request(nb::handle self, nb::handle prompt, nb::handle contents, nb::handle mode, nb::handle diff,
                        nb::handle client) {
    nb::module_ module = quorlin::self();
    const bool zh = chinese();
    nb::object tree = self.attr("_generate_project_tree")();
    // PyDict_Items returns a new list, which `steal` takes over; a null result means a Python
    // error is already set, so it is raised again.
    nb::object items = nb::steal(PyDict_Items(contents.ptr()));  // the pairs as they are now
    if (!items.is_valid())
        throw nb::python_error();
    std::vector<std::pair<std::string, std::string>> files;
    // Each key and value is converted to UTF-8 in the dictionary's order, which is the order
    // `file_contents_block` sees the files in.
    for (nb::handle pair : items)
        files.emplace_back(orvo::to_utf8(pair[0]), orvo::to_utf8(pair[1]));
    ModeRequest request = mode_request(orvo::to_utf8(mode), zh, orvo::to_utf8(prompt), orvo::to_utf8(tree),
                                       file_contents_block(files), orvo::to_utf8(diff));
    // A mode that gives no spinner text falls back to the shared "quorlin_generating" text.
    nb::object spinner = request.spinner.empty() ? text("quorlin_generating") : orvo::to_str(request.spinner);
    nb::list messages = chat_messages(request.system, request.user);
    nb::object animation = module.attr("loading_context")(module.attr("t")(spinner), "dots");
    // The chat call runs inside the loading animation's block, so the animation stops even when
    // the call fails.
    std::optional<nb::object> result =
        orvo::with_block(animation, [&] { return client.attr("chat_completion")(messages, "temperature"_a = 0.7); });
    // Both an empty result from the block and a response without a first answer lead to the same
    // printed error and None.
    std::optional<nb::str> answer = result ? first_answer(*result) : std::nullopt;
    if (!answer) {
        say("ai_response_error");
        return nb::none();
    }
    return orvo::to_str(orvo::strip(orvo::to_utf8(*answer)));
}

// The arguments are checked before the guard, so a wrong type raises to the caller; any Python
// error from the client or the request is printed with its text and turned into None instead.
nb::object generate_enhanced_prompt(nb::handle self, nb::handle user_prompt, nb::handle file_contents, nb::handle mode,
                                    nb::handle git_diff) {
    nb::str prompt = orvo::arg_pystr(user_prompt, "user_prompt");
    nb::dict contents = orvo::arg_dict(file_contents, "file_contents");
    nb::str mode_text = orvo::arg_pystr(mode, "mode");
    nb::str diff = orvo::arg_pystr(git_diff, "git_diff");
    return orvo::guard(
        [&] {
            return with_client(
                [&](nb::handle client) { return send_request(self, prompt, contents, mode_text, diff, client); });
        },
        [](nb::python_error &error) -> nb::object {
            orvo::print(text("quorlin_generation_error", orvo::error_text(error)));
            return nb::none();
        });
}

// The checked values are only validated; the original handles go on to the pipeline, which runs
// with default rules.
nb::object enhance_prompt(nb::handle self, nb::handle user_prompt, nb::handle mode) {
    orvo::arg_pystr(user_prompt, "user_prompt");
    orvo::arg_pystr(mode, "mode");
    return request_pipeline(self, user_prompt, mode, PipelineRules{});
}

// The files the chat model chooses for `prompt` from the project's file list.
nb::object chosen_files(nb::handle enhancer, nb::handle prompt) {
    // The direct path is taken only when none of the three methods is overridden; otherwise, or
    // when no file list text comes back, the Python methods run, so a subclass's versions are
    // honored.
    nb::handle own = nb::type<Quorlin>();
    if (orvo::is_native_method(enhancer, own, "_get_file_list") &&
        orvo::is_native_method(enhancer, own, "_format_file_list_for_ai") &&
        orvo::is_native_method(enhancer, own, "_ask_ai_for_files"))
        if (std::optional<std::string> listed = file_list_text(enhancer))
            return ask_for_files(prompt, [&] { return std::move(*listed); });
    nb::object file_list = enhancer.attr("_get_file_list")();
    return enhancer.attr("_ask_ai_for_files")(prompt, file_list);
}

}  // namespace

// None from `chosen_files` and an empty selection are treated alike: both stop the pipeline unless
// the rules read files anyway, with an empty list.
nb::object request_pipeline(nb::handle enhancer, nb::handle prompt, nb::handle mode, const PipelineRules &rules) {
    nb::object selection = chosen_files(enhancer, prompt);
    if (selection.is_none() || !orvo::truthy(selection)) {
        if (!rules.reads_without_choice)
            return nb::none();
        selection = nb::list();
    }
    nb::object contents = enhancer.attr("_read_files_content")(selection);
    // Only rules that need contents stop on an empty read; the others send the request with no
    // files.
    if (rules.needs_contents && !orvo::truthy(contents))
        return nb::none();
    // `rules.diff` is called only here, after files are chosen and read, so its work is skipped
    // whenever the pipeline stops early.
    if (!rules.diff)
        return enhancer.attr("_generate_enhanced_prompt")(prompt, contents, mode);
    return enhancer.attr("_generate_enhanced_prompt")(prompt, contents, mode, rules.diff());
}

void register_request(QuorlinClass &cls) {
    // `.none()` lets None reach the argument checks, which raise a typed error instead of a
    // binding error; the defaults match those in the signature.
    cls.def("_generate_enhanced_prompt", &generate_enhanced_prompt,
            nb::sig("def _generate_enhanced_prompt(self, user_prompt: str, file_contents: dict[str, str], mode: str "
                    "= 'detailed', git_diff: str = '') -> str | None"),
            "user_prompt"_a.none(), "file_contents"_a.none(), "mode"_a.none() = "detailed", "git_diff"_a.none() = "",
            "Send the request of a mode (detailed, concise, question, question_concise, diff_review, "
            "diff_review_concise, code_search) with the project tree and the chosen files, under the loading "
            "animation: the trimmed answer, or None after a printed message.")
        .def("enhance_prompt", &enhance_prompt,
             nb::sig("def enhance_prompt(self, user_prompt: str, mode: str = 'detailed') -> str | None"),
             "user_prompt"_a.none(), "mode"_a.none() = "detailed",
             "The whole pipeline without a diff: scan the project, let the chat model choose files, read them "
             "and send the mode's request; the answer, or None.");
}

}  // namespace quorlin
