// The environment: variables, the working directory, the per-user settings
// file and the interface language.
#include "orvo/python.hpp"

#include <cerrno>
#include <climits>

#include <unistd.h>

namespace orvo {

std::optional<std::string> env(const char *name) {
    nb::object value = module("os").attr("environ").attr("get")(name);
    if (value.is_none())
        return std::nullopt;
    std::string text = to_utf8(value);
    if (text.empty())
        return std::nullopt;
    return text;
}

std::string working_directory() {
    std::string buffer(PATH_MAX, '\0');
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

std::optional<nb::object> user_settings_file(nb::handle os) {
    nb::object path = module("pathlib").attr("Path");
    if (to_utf8(os.attr("name")) == "nt")
        return path(os.attr("environ").attr("get")("APPDATA", "")) / nb::str("ORVO") / nb::str("config");
    // What `Path.home()` finds, without its error: `expanduser` leaves "~" as
    // it is when neither HOME nor the password database names a home.
    nb::object home = os.attr("path").attr("expanduser")("~");
    if (truthy(home.attr("startswith")("~")))
        return std::nullopt;
    return path(home) / nb::str(".config") / nb::str("orvo") / nb::str("config");
}

void set_language_from_env() {
    module("config");  // puts the settings files' values where the environment has none
    nb::object value = module("os").attr("getenv")("ORVO_LANG", "en");
    std::string code = lower(to_utf8(value));
    bool chinese = code == "zh" || code == "zh-cn" || code == "zh_tw";
    nb::module_::import_("i18n").attr("set_language")(chinese ? "zh" : "en");
}

}  // namespace orvo
