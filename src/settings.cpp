// The settings' sources, from the command line down to the defaults, and the manual --help prints.
// One table of settings drives all of them: each setting's option, variable, file key, reader and
// description are one row.

#include "settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <toml++/toml.h>

namespace kelvaro {
namespace {

using namespace std::literals;

constexpr int usage_status = 2; // what command-line programs exit with when used wrongly

// Something wrong in one of the sources: the message, without the program's name.
class BadSettings : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// ---- Readers: text to a setting's value. Each returns false when the text is not of its form.

template <typename Number>
bool read_number(std::string_view text, long long min, long long max, Number& number) {
    long long value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end || value < min || value > max)
        return false;
    number = static_cast<Number>(value);
    return true;
}

bool read_size(std::string_view text, Settings& settings) {
    const auto x = text.find_first_of("xX");
    return x != std::string_view::npos &&
           read_number(text.substr(0, x), 16, 4096, settings.width) &&
           read_number(text.substr(x + 1), 16, 4096, settings.height);
}

bool read_colour(std::string_view text, Rgb& colour) {
    const auto hex = [](unsigned char c) { return std::isxdigit(c) != 0; };
    if (text.size() != 7 || text[0] != '#' || !std::all_of(text.begin() + 1, text.end(), hex))
        return false;
    const auto channel = [text](std::size_t at) {
        std::uint8_t value = 0;
        std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
        return value;
    };
    colour = {channel(1), channel(3), channel(5)};
    return true;
}

bool read_switch(std::string_view text, bool& on) {
    if (text == "1" || text == "true")
        on = true;
    else if (text == "0" || text == "false")
        on = false;
    else
        return false;
    return true;
}

bool is_ip_address(const std::string& text) {
    in6_addr address{}; // room for either family
    return inet_pton(AF_INET, text.c_str(), &address) == 1 ||
           inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// A DNS name: labels of letters, digits and inner hyphens, up to 63 characters each and 253 in
// all, joined by dots. The last label is not all digits, so that a mistyped IPv4 address such as
// 300.1.1.1 is not taken for a name.
bool is_host_name(std::string_view name) {
    const auto name_character = [](unsigned char c) { return std::isalnum(c) || c == '-'; };
    const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
    if (name.size() > 253)
        return false;
    for (std::size_t start = 0;;) {
        const auto dot = name.find('.', start);
        const auto label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), name_character))
            return false;
        if (dot == std::string_view::npos)
            return !std::all_of(label.begin(), label.end(), digit);
        start = dot + 1;
    }
}

bool read_host(std::string_view text, std::string& host) {
    std::string value(text.empty() ? "localhost"sv : text);
    if (!is_ip_address(value) && !is_host_name(value))
        return false;
    host = std::move(value);
    return true;
}

// Letters, digits and - . _ ~: it travels in URLs, headers and a cookie unchanged.
bool read_token(std::string_view text, std::string& token) {
    const auto unreserved = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
    };
    if (text.empty() || !std::all_of(text.begin(), text.end(), unreserved))
        return false;
    token = text;
    return true;
}

// Where to publish: a URL of a scheme Kelvaro publishes to, with a host, or a file path (no
// scheme at all). Appended to the list.
bool read_publish_target(std::string_view text, Settings& settings) {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) {
        if (text.empty() || text.back() == '/')
            return false;
    } else {
        const std::string_view scheme = text.substr(0, separator);
        const std::string_view rest = text.substr(separator + 3);
        if ((scheme != "rtmp" && scheme != "rtmps" && scheme != "srt") || rest.empty() ||
            rest.front() == '/' || rest.front() == ':' || rest.front() == '?')
            return false;
    }
    settings.publish.emplace_back(text);
    return true;
}

// ---- The settings

// How the settings file writes a setting's value: a list is an array of strings, or one string.
enum class Kind { integer, string, boolean, list };

// One setting. Its long option is also its key in the settings file, and names its variable.
struct Row {
    std::string_view name;         // --name; KELVARO_NAME, upper case with underscores
    std::string_view value_name;   // as in --name VALUE; none for a switch, which takes no value
    Kind kind;                     // in the settings file
    std::string_view form;         // what a value must be, for messages
    std::string_view about;        // for the manual
    std::string_view default_text; // for the manual, when there is one to show
    bool (*read)(std::string_view text, Settings& settings);
    bool secret = false; // never repeated in a message
};

// In the manual's order.
constexpr std::array rows{
    Row{"port", "N", Kind::integer, "a port number from 0 to 65535",
        "the port to listen on; 0 lets the system pick a free one", "8765",
        [](std::string_view text, Settings& s) { return read_number(text, 0, 65535, s.port); }},
    Row{"host", "ADDRESS", Kind::string, "an IP address or a host name",
        "the IP address or host name to listen on. Any but localhost or a loopback address lets "
        "other machines connect, and then needs a token",
        "localhost", [](std::string_view text, Settings& s) { return read_host(text, s.host); }},
    Row{"model", "FILE", Kind::string, "a file name", "the model's setting file",
        "the sample model that comes with the program",
        [](std::string_view text, Settings& s) {
            s.model = text;
            return true;
        }},
    Row{"size", "WxH", Kind::string, "WIDTHxHEIGHT, each a whole number from 16 to 4096",
        "the width and height of the frames, each 16 to 4096", "512x512", read_size},
    Row{"fps", "N", Kind::integer, "a whole number from 1 to 120",
        "frames drawn and sent a second, 1 to 120", "30",
        [](std::string_view text, Settings& s) { return read_number(text, 1, 120, s.fps); }},
    Row{"quality", "N", Kind::integer, "a whole number from 1 to 100",
        "the JPEG quality of the frames, 1 to 100", "80",
        [](std::string_view text, Settings& s) { return read_number(text, 1, 100, s.quality); }},
    Row{"background", "#RRGGBB", Kind::string, "a colour written #rrggbb",
        "the colour behind the avatar", "#e0e8f2",
        [](std::string_view text, Settings& s) { return read_colour(text, s.background); }},
    Row{"no-viewer", "", Kind::boolean, "1, true, 0 or false",
        "serve WebSocket clients only, no HTTP pages", "",
        [](std::string_view text, Settings& s) {
            bool off = false;
            if (!read_switch(text, off))
                return false;
            s.viewer = !off;
            return true;
        }},
    Row{"token", "TEXT", Kind::string, "letters, digits and - . _ ~",
        "the token clients must show (?token=... or Authorization: Bearer ...): letters, digits "
        "and - . _ ~; better given in the variable or the file than here, where other users "
        "see it in the process list",
        "none", [](std::string_view text, Settings& s) { return read_token(text, s.token); }, true},
    Row{"exit-on-render-failure", "", Kind::boolean, "1, true, 0 or false",
        "end the program when drawing fails, instead of serving the last frame", "",
        [](std::string_view text, Settings& s) {
            return read_switch(text, s.exit_on_render_failure);
        }},
    Row{"pause-unwatched", "", Kind::boolean, "1, true, 0 or false",
        "draw only while a client is watching (a WebSocket client, an MJPEG stream or a "
        "/frame.jpg request), and sleep otherwise: almost no CPU with nobody watching. The "
        "animation carries on from where it stopped, and a client that comes gets a frame drawn "
        "for it",
        "",
        [](std::string_view text, Settings& s) { return read_switch(text, s.pause_unwatched); }},
    Row{"max-connections", "N", Kind::integer, "a whole number from 1 to 1000000",
        "the connections open at once, at most; 1 to 1000000", "2048",
        [](std::string_view text, Settings& s) {
            return read_number(text, 1, 1'000'000, s.max_connections);
        }},
    Row{"publish", "URL", Kind::list,
        "an rtmp://, rtmps:// or srt:// URL with a host, or a file path",
        "also publish the avatar as H.264 video (no sound): to an RTMP server "
        "(rtmp://host/app/key, "
        "rtmps://...), an SRT listener (srt://host:port), or into a file whose extension names the "
        "format (.mp4, .mkv, .ts, .flv). May be given more than once; the variable takes several "
        "separated by spaces, the settings file a list of strings",
        "none", read_publish_target},
    Row{"publish-bitrate", "KBITS", Kind::integer, "a whole number from 100 to 50000",
        "the bit rate of each published video in kbit/s, 100 to 50000", "1500",
        [](std::string_view text, Settings& s) {
            return read_number(text, 100, 50'000, s.publish_bitrate);
        }},
    Row{"config", "FILE", Kind::string, "a file name", "the settings file to read, if any", "",
        [](std::string_view text, Settings& s) {
            s.config = text;
            return true;
        }},
};

// Read before the others: it names the file they may come from.
constexpr std::size_t config_row = rows.size() - 1;
static_assert(rows[config_row].name == "config");

std::string option_name(const Row& row) {
    return "--" + std::string(row.name);
}

std::string variable_name(const Row& row) {
    std::string name = "KELVARO_";
    for (const char c : row.name)
        name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// ---- The sources

// A setting's value as one source gives it.
struct Given {
    std::string text; // for the setting's reader
    // A list setting's values in their order, each for the reader; `text` is then unused.
    std::vector<std::string> items;
    std::string source; // for messages: "--fps", "KELVARO_FPS", "kelvaro.toml:3:7: fps"
    std::string shown;  // for messages: the value as the source wrote it
};

// `text` in double quotes, escaped so that a message stays on one line.
std::string in_quotes(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            std::array<char, 5> escape{};
            std::snprintf(escape.data(), escape.size(), "\\x%02x", byte);
            out += escape.data();
        } else {
            out += c;
        }
    }
    return out + '"';
}

struct CommandLine {
    bool help = false;
    bool version = false;
    std::array<std::optional<Given>, rows.size()> values;
};

// CLI11 says a value option given last, or as --name=, "--name: 1 required TEXT missing", and
// a switch given a value "name was given a disallowed flag override": both say it better here.
std::string command_line_problem(std::string_view what) {
    for (const Row& row : rows) {
        const std::string option = option_name(row);
        if (what.starts_with(option + ":"))
            return option + " needs a value: " + std::string(row.form);
        if (what.starts_with(std::string(row.name) + " was given"))
            return option + " takes no value";
    }
    return std::string(what);
}

CommandLine read_command_line(std::span<const char* const> args) {
    CLI::App app;
    app.set_help_flag(); // the manual below replaces CLI11's
    app.allow_extras();  // reported below in our own words
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    const CLI::Option* help = app.add_flag("-h,--help");
    const CLI::Option* version = app.add_flag("--version");
    std::array<std::string, rows.size()> texts;
    std::array<std::vector<std::string>, rows.size()> lists; // of the list rows, every value
    std::array<const CLI::Option*, rows.size()> options{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string name = option_name(rows[i]);
        if (rows[i].kind == Kind::list)
            options[i] = app.add_option(name, lists[i])
                             ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                             ->allow_extra_args(false);
        else
            options[i] = rows[i].value_name.empty() ? app.add_flag(name)->disable_flag_override()
                                                    : app.add_option(name, texts[i]);
    }

    // CLI11 takes the arguments last first, without the program's name.
    std::vector<std::string> arguments;
    if (!args.empty())
        arguments.assign(args.rbegin(), std::prev(args.rend()));
    try {
        app.parse(arguments);
    } catch (const CLI::ParseError& error) {
        throw BadSettings(command_line_problem(error.what()));
    }

    CommandLine command_line;
    command_line.help = help->count() > 0;
    command_line.version = version->count() > 0;
    if (command_line.help || command_line.version)
        return command_line;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (options[i]->count() == 0)
            continue;
        const bool list = rows[i].kind == Kind::list;
        const std::vector<std::string> given =
            list ? lists[i]
                 : std::vector<std::string>{rows[i].value_name.empty() ? "true" : texts[i]};
        // CLI11 takes whatever follows as the value: in `--fps --port 1`, "--port".
        for (const std::string& text : given)
            if (app.get_option_no_throw(text.substr(0, text.find('='))) != nullptr)
                throw BadSettings(option_name(rows[i]) +
                                  " needs a value: " + std::string(rows[i].form));
        command_line.values[i] = Given{given.front(), list ? given : std::vector<std::string>{},
                                       option_name(rows[i]), in_quotes(given.front())};
    }
    if (const auto extras = app.remaining(); !extras.empty()) {
        const std::string& extra = extras.front();
        throw BadSettings(extra.starts_with('-') && extra != "-" && extra != "--"
                              ? "unknown option " + extra.substr(0, extra.find('=')) +
                                    " (see --help)"
                              : "unexpected argument " + in_quotes(extra) + " (see --help)");
    }
    return command_line;
}

// An empty variable counts as unset.
std::optional<Given> from_environment(const Row& row, const Environment& environment) {
    const std::string name = variable_name(row);
    const char* const value = environment(name.c_str());
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    Given given{value, {}, name, in_quotes(value)};
    if (row.kind == Kind::list) {
        std::istringstream words{std::string(value)};
        for (std::string word; words >> word;)
            given.items.push_back(word);
        if (given.items.empty())
            return std::nullopt;
    }
    return given;
}

// The settings file, its keys checked.
struct SettingsFile {
    std::string name; // as its option or variable gave it
    toml::table table;
};

std::string position(std::string_view file_name, const toml::source_region& where) {
    return std::string(file_name) + ":" + std::to_string(where.begin.line) + ":" +
           std::to_string(where.begin.column) + ": ";
}

SettingsFile read_settings_file(const Given& config) {
    const std::string& name = config.text;
    const auto cannot_read = [&](int error) {
        return BadSettings("cannot read the settings file " + name + " (" + config.source +
                           "): " + std::strerror(error));
    };
    // A directory would open, and then read as an empty file.
    if (std::error_code ignored; std::filesystem::is_directory(name, ignored))
        throw cannot_read(EISDIR);
    std::ifstream file(name, std::ios::binary);
    if (!file)
        throw cannot_read(errno);
    const std::string text{std::istreambuf_iterator<char>(file), {}};

    SettingsFile settings_file{name, {}};
    try {
        settings_file.table = toml::parse(text, std::string_view(name));
    } catch (const toml::parse_error& parse_error) {
        throw BadSettings(position(name, parse_error.source()) +
                          std::string(parse_error.description()));
    }
    for (const auto& [key, node] : settings_file.table) {
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&key](const Row& r) { return r.name == key.str(); });
        if (row == rows.end())
            throw BadSettings(position(name, key.source()) + "unknown setting " +
                              in_quotes(key.str()));
        if (row == rows.begin() + config_row)
            throw BadSettings(position(name, key.source()) +
                              "a settings file cannot name another (config)");
    }
    return settings_file;
}

BadSettings not_of_form(const Row& row, const Given& given, std::string_view form) {
    return BadSettings(given.source + " must be " + std::string(form) +
                       (row.secret ? "" : " (got " + given.shown + ")"));
}

// A file value as TOML writes it, or what it is when that would take more than a line.
std::string toml_text(const toml::node& node) {
    if (const auto* text = node.as_string())
        return in_quotes(text->get());
    if (node.is_table())
        return "a table";
    if (node.is_array())
        return "an array";
    std::ostringstream out;
    out << toml::toml_formatter(node, toml::format_flags::none);
    return out.str();
}

std::optional<Given> from_file(const Row& row, const SettingsFile& file) {
    const toml::node* const node = file.table.get(row.name);
    if (node == nullptr)
        return std::nullopt;
    Given given{
        "", {}, position(file.name, node->source()) + std::string(row.name), toml_text(*node)};
    std::optional<std::string> text;
    switch (row.kind) {
    case Kind::list:
        if (const auto* string = node->as_string()) {
            given.items.push_back(string->get());
        } else if (const auto* array = node->as_array()) {
            for (const toml::node& item : *array) {
                if (!item.is_string())
                    throw not_of_form(row, given, "a list of strings");
                given.items.push_back(*item.value<std::string>());
            }
        }
        if (given.items.empty())
            throw not_of_form(row, given, "a string or a list of strings");
        return given;
    case Kind::integer:
        if (const auto* number = node->as_integer())
            text = std::to_string(number->get());
        break;
    case Kind::string:
        if (const auto* string = node->as_string())
            text = string->get();
        break;
    case Kind::boolean:
        if (const auto* boolean = node->as_boolean())
            text = boolean->get() ? "true" : "false";
        break;
    }
    if (!text)
        throw not_of_form(row, given, row.kind == Kind::boolean ? "true or false" : row.form);
    given.text = std::move(*text);
    return given;
}

void apply(const Row& row, const Given& given, Settings& settings) {
    if (row.kind != Kind::list) {
        if (!row.read(given.text, settings))
            throw not_of_form(row, given, row.form);
        return;
    }
    for (const std::string& item : given.items)
        if (!row.read(item, settings))
            throw not_of_form(row, Given{item, {}, given.source, in_quotes(shown_target(item))},
                              row.form);
}

// ---- The manual

// Appends `term` and its description, wrapped to 80 columns from column 24. Each line of the
// description starts a new line.
void append_entry(std::string& out, std::string_view term, std::string_view description) {
    constexpr std::size_t margin = 24;
    constexpr std::size_t width = 80;
    std::string line = "  " + std::string(term);
    if (line.size() + 2 > margin) {
        out += line + '\n';
        line.clear();
    }
    std::istringstream paragraphs{std::string(description)};
    for (std::string paragraph; std::getline(paragraphs, paragraph);) {
        line.resize(margin, ' ');
        std::istringstream words(paragraph);
        for (std::string word; words >> word;) {
            if (line.size() > margin && line.size() + 1 + word.size() > width) {
                out += line + '\n';
                line.assign(margin, ' ');
            }
            line += line.size() > margin ? ' ' + word : word;
        }
        out += line + '\n';
        line.clear();
    }
}

std::string manual() {
    std::string text = R"(Usage: kelvaro [OPTION]...
Draws the avatar and streams its frames to WebSocket clients, with a viewer page
over HTTP on the same port.

Each setting comes from the first of these that gives it: its option, its
environment variable, the settings file, its default. An empty variable counts
as unset; the variable of a switch takes 1 or true, 0 or false.

The settings file is TOML. Its keys are the long options without the dashes,
and its values are numbers, strings, or true and false for the switches:

    port = 9000
    size = "640x480"
    background = "#202020"
    no-viewer = true

Options:
)";
    for (const Row& row : rows) {
        std::string term = option_name(row);
        if (!row.value_name.empty())
            term += " " + std::string(row.value_name);
        std::string description = std::string(row.about) + "\nvariable " + variable_name(row);
        if (!row.default_text.empty())
            description += "; default " + std::string(row.default_text);
        append_entry(text, term, description);
    }
    append_entry(text, "-h, --help", "print this help and exit");
    append_entry(text, "--version", "print the version and exit");
    text += R"(
Exit status: 0, or 2 when an option, a variable or the settings file is wrong,
with one line on standard error that says where and what it accepts.
)";
    return text;
}

} // namespace

std::string shown_target(std::string_view target) {
    const auto separator = target.find("://");
    if (separator == std::string_view::npos)
        return std::string(target);
    const auto authority_start = separator + 3;
    const auto path_start = target.find_first_of("/?#", authority_start);
    std::string_view authority = target.substr(authority_start, path_start - authority_start);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view path;
    if (path_start != std::string_view::npos && target[path_start] == '/')
        path = target.substr(path_start, target.find_first_of("?#", path_start) - path_start);
    return std::string(target.substr(0, authority_start)) + std::string(authority) +
           std::string(path);
}

bool Settings::loopback_only() const {
    if (in_addr v4{}; inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return ntohl(v4.s_addr) >> 24 == 127;
    if (in6_addr v6{}; inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return std::ranges::equal(host, "localhost"sv, [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

std::variant<Settings, Exit> parse_settings(std::span<const char* const> args,
                                            const Environment& environment) {
    try {
        const CommandLine command_line = read_command_line(args);
        if (command_line.help)
            return Exit{0, manual()};
        if (command_line.version)
            return Exit{0, "kelvaro " KELVARO_VERSION "\n"};

        const auto given = [&](std::size_t row, const SettingsFile* file) {
            std::optional<Given> value = command_line.values[row];
            if (!value)
                value = from_environment(rows[row], environment);
            if (!value && file != nullptr)
                value = from_file(rows[row], *file);
            return value;
        };
        Settings settings;
        std::optional<SettingsFile> file;
        if (const auto config = given(config_row, nullptr)) {
            apply(rows[config_row], *config, settings);
            if (!config->text.empty())
                file = read_settings_file(*config);
        }
        for (std::size_t row = 0; row < rows.size(); ++row) {
            if (row == config_row)
                continue;
            if (const auto value = given(row, file ? &*file : nullptr))
                apply(rows[row], *value, settings);
        }
        // A token is never made up here: it would have to be shown to be of use, and a secret is
        // never printed or stored in the clear.
        if (!settings.loopback_only() && settings.token.empty())
            throw BadSettings("--host " + settings.host +
                              " lets other machines connect and needs an access token: give "
                              "one with KELVARO_TOKEN, token = \"…\" in the settings file, or "
                              "--token");
        return settings;
    } catch (const BadSettings& error) {
        return Exit{usage_status, "kelvaro: "s + error.what() + "\n"};
    }
}

} // namespace kelvaro
