#include "app/command_line.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "app/core.hpp"
#include "app/thumbnails.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace norvelle {
namespace {

// Options of Qt's that take a value and that a desktop session may hand the program.
constexpr std::array<std::string_view, 2> kWindowSystemOptions = {"-platform", "-display"};

#ifdef _WIN32
constexpr const char* kDataHomeVariable = "APPDATA";
#else
constexpr const char* kDataHomeVariable = "XDG_DATA_HOME";
#endif

std::string program_name(ProgramKind kind) {
    return kind == ProgramKind::Desktop ? "norvelle" : "norvelle-headless";
}

std::string help_text(ProgramKind kind) {
    auto folder = app_data_folder();
    const std::string data = folder ? path_to_text(*folder) : "(" + folder.error().message + ")";
    std::string text;
    if (kind == ProgramKind::Desktop) {
        text = fmt::format(
            "Usage: norvelle [OPTION]...\n"
            "{} {}: receives pictures from a camera over FTP (or from a watched folder), keeps\n"
            "them, and forwards an upright JPEG of each to a viewer station over FTP.\n"
            "A second start shows the window of the program already running.\n\n"
            "Options:\n"
            "  -h, --help        show this help and end\n"
            "      --version     show the version and end\n"
            "  -platform NAME    the window system plugin to use (Qt's option)\n"
            "  -display NAME     the X display to use (Qt's option)\n",
            kProductName, kVersion);
    } else {
        text = fmt::format(
            "Usage: norvelle-headless [OPTION]...\n"
            "{} {} without a window: one JSON request a line on standard input, one JSON answer\n"
            "or event a line on standard output, log lines on standard error. End of input ends it.\n\n"
            "Options:\n"
            "  -h, --help        show this help and end\n"
            "      --version     show the version and end\n",
            kProductName, kVersion);
    }
    text += fmt::format(
        "\nEnvironment:\n"
        "  {:<16}  which log lines are written: a level for everything (trace, debug, info,\n"
        "                    warn, error, critical, off), then TARGET=LEVEL pairs; default info.\n"
        "                    Example: {}=warn,tamsolin_lib::ftp_server=debug\n"
        "  {:<16}  the folder that holds the data folder\n"
        "  {}\n"
        "                    off: the logs show no thumbnails (to measure what they cost)\n\n"
        "Files:\n"
        "  {}\n"
        "    settings.json, transfer-history.db     settings and what became of each picture\n"
        "    {}/{}                      the log, also on standard {} (the {} newest\n"
        "                                           files of {} MB at most are kept)\n",
        log::kFilterVariable, log::kFilterVariable, kDataHomeVariable, kThumbnailsVariable, data,
        kLogFolderName, kLogFileName, kind == ProgramKind::Desktop ? "output" : "error", log::kFilesKept,
        log::kFileBytes / (1024 * 1024));
    return text;
}

CommandLineExit usage_error(ProgramKind kind, std::string problem) {
    const auto name = program_name(kind);
    return {kExitUsage, {}, fmt::format("{}: {}\nTry '{} --help' for the options.\n", name, problem, name)};
}

}  // namespace

std::optional<CommandLineExit> read_command_line(ProgramKind kind, std::span<char* const> args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i] ? args[i] : "";
        if (arg == "--help" || arg == "-h") return CommandLineExit{0, help_text(kind), {}};
        if (arg == "--version") return CommandLineExit{0, fmt::format("{} {}\n", kProductName, kVersion), {}};
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i] ? args[i] : "";
        bool window_system = false;
        for (auto option : kWindowSystemOptions)
            window_system |= kind == ProgramKind::Desktop && arg == option;
        if (window_system) {
            if (i + 1 == args.size()) return usage_error(kind, fmt::format("option '{}' needs a value", arg));
            ++i;
            continue;
        }
        const std::string shown = log_safe(arg);
        if (!arg.empty() && arg.front() == '-')
            return usage_error(kind, fmt::format("unknown option '{}'", shown));
        return usage_error(kind, fmt::format("unexpected argument '{}'", shown));
    }
    return std::nullopt;
}

int finish(const CommandLineExit& exit) {
    std::fputs(exit.out.c_str(), stdout);
    std::fputs(exit.err.c_str(), stderr);
    return exit.code;
}

}  // namespace norvelle
