// The configuration wizard: the stored settings, three questions, a summary
// and the saved user configuration file.
#include "bindings.hpp"
#include "settings.hpp"

namespace palvex {

namespace {

// Runs the interactive configuration dialogue through functions looked up on the module from
// `self()` each time they are called. It loads the stored settings with `load_existing_config` and
// lists those that are set, with the API key masked. If the user declines to update, it returns
// before asking anything. Otherwise it asks for the key, URL and model, prints a summary and calls
// `save_config` with the three values only after a final confirmation. `dialogue` runs these steps
// so that a Python error prints and yields status 1, and an interrupt yields 0. `main_entry` turns
// any status into `sys.exit`.
constexpr const char *DEFAULT_BASE_URL = "https://api.openai.com/v1";
constexpr const char *DEFAULT_MODEL = "gpt-3.5-turbo";

// A setting counts as set when it holds a non-empty text.
bool is_set(nb::handle value) { return !value.is_none() && orvo::truthy(value); }

// A key as it is shown: never whole (`listed_key`).
nb::str masked(nb::handle key) { return orvo::to_str(listed_key(orvo::to_utf8(key))); }

// `key` is an interface-text key, not a setting name: a blank line, then its text between the BOLD
// and END colour codes.
void plain_bold(const char *key) { orvo::print(orvo::joined({nb::str("\n"), color("BOLD"), text(key), color("END")})); }

// The stored value of `key` when it is set, else `fallback`.
nb::object stored_or(nb::handle stored, const char *key, const char *fallback) {
    // `get` gives None for a missing key, and `is_set` treats None and an empty text alike, so
    // either case falls back.
    nb::object value = stored.attr("get")(key);
    return is_set(value) ? value : nb::object(nb::str(fallback));
}

void wizard_steps() {
    nb::module_ module = self();
    nb::object stored = module.attr("load_existing_config")();

    // A copy of the entries: printing runs Python code, which may change the map.
    nb::object entries = nb::steal(PySequence_List(stored.attr("items")().ptr()));
    // `PySequence_List` returns null with the Python error already set, which leaves the stolen
    // object invalid.
    if (!entries.is_valid())
        throw nb::python_error();
    bool any_set = false;
    // Any single set value is enough to show the listing and ask whether to update.
    for (nb::handle entry : entries)
        any_set = any_set || is_set(entry[1]);
    if (any_set) {
        print_warning(text("existing_config_found"));
        for (nb::handle entry : entries) {
            nb::object key = entry[0], value = entry[1];
            if (!is_set(value))
                continue;
            // Only the entry named AI_API_KEY is masked; every other set value is printed as
            // stored.
            nb::object shown = key.equal(nb::str("AI_API_KEY")) ? masked(value) : value;
            orvo::print(
                orvo::joined({nb::str("  "), orvo::visible_text(key), nb::str(": "), orvo::visible_text(shown)}));
        }
        orvo::print("");
        // Declining leaves the stored settings untouched and skips all three questions.
        if (!confirm(text("update_config_question"), true)) {
            print_info(text("config_unchanged"));
            return;
        }
    }

    if (confirm(text("show_providers_question"), false))
        module.attr("show_common_providers")();

    plain_bold("configure_api_key");
    print_info(text("enter_ai_api_key"));
    // Unlike the URL and the model, the key has no built-in fallback: its default is whatever
    // `get` returns, which is None when it was never stored.
    nb::object api_key = get_input(text("api_key_prompt"), stored.attr("get")("AI_API_KEY"), true, true);

    plain_bold("configure_api_url");
    print_info(text("enter_api_base_url", text("api_url_example")));
    nb::object api_url =
        get_input(text("api_url_prompt"), stored_or(stored, "AI_API_URL", DEFAULT_BASE_URL), true, false);

    plain_bold("configure_model_name");
    print_info(text("enter_model_name"));
    print_info(text("common_models"));
    nb::object model = get_input(text("model_prompt"), stored_or(stored, "AI_MODEL", DEFAULT_MODEL), true, false);

    print_header(text("config_summary_line"));
    // The summary masks the key just typed, the same way the stored one was masked.
    orvo::print(orvo::joined({text("api_key_colon"), nb::str(": "), orvo::visible_text(masked(api_key))}));
    orvo::print(orvo::joined({text("api_url_colon"), nb::str(": "), orvo::visible_text(api_url)}));
    orvo::print(orvo::joined({text("model_name_colon"), nb::str(": "), orvo::visible_text(model), nb::str("\n")}));

    if (!confirm(text("confirm_save_config"), true)) {
        print_warning(text("config_canceled_line"));
        return;
    }
    // The dict holds just these three keys, so nothing else from `stored` is passed to
    // `save_config`.
    nb::dict settings;
    settings["AI_API_KEY"] = api_key;
    settings["AI_API_URL"] = api_url;
    settings["AI_MODEL"] = model;
    module.attr("save_config")(settings);
    print_success(orvo::joined({nb::str("\n"), text("config_saved_line")}));
}

// Exit status after the dialogue: none when it ended normally.
std::optional<int> dialogue() {
    // `guard` sits inside `on_interrupt`: a Python error from the steps becomes status 1, and an
    // interrupt becomes 0 after the cancel line. A normal end yields no status.
    return orvo::on_interrupt(
        [] {
            return orvo::guard(
                []() -> std::optional<int> {
                    wizard_steps();
                    return std::nullopt;
                },
                [](nb::python_error &error) -> std::optional<int> {
                    print_error(text("config_error_line", orvo::error_text(error)));
                    return 1;
                });
        },
        [](nb::python_error &) -> std::optional<int> {
            orvo::print(orvo::joined({nb::str("\n\n"), color("YELLOW"), text("config_canceled_line"), color("END")}));
            return 0;
        });
}

void main_entry() {
    orvo::set_language_from_env();
    print_header(text("palvex_title"));
    print_info(text("palvex_subtitle"));
    print_info(orvo::joined({text("palvex_interrupt"), nb::str("\n")}));
    // Without a status nothing is raised, so `main` returns None.
    if (std::optional<int> status = dialogue())
        orvo::module("sys").attr("exit")(*status);  // raises SystemExit
}

// The console script: the wizard's own exit statuses pass through as SystemExit.
orvo::Ending script_entry() {
    // A status has already left `main_entry` as SystemExit, so reaching this line means the
    // dialogue ended normally.
    main_entry();
    return orvo::Ending::done;
}

}  // namespace

void register_wizard(nb::module_ &m) {
    m.def("main", &main_entry, nb::sig("def main() -> None"),
          "The configuration wizard: show the stored settings, ask for the API key (masked), the base URL and the "
          "model, show a summary and save them. Exits with status 0 after Ctrl-C and 1 after an error.");
    orvo::def_script(m, script_entry);
}

}  // namespace palvex
