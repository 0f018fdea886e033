// The command table and the checks every command passes before its handler
// runs, so that no handler repeats them.
#include "base/text.hpp"
#include "ftpd/command_line.hpp"
#include "ftpd/ftp_path.hpp"
#include "ftpd/session.hpp"

namespace norvelle::ftpd {

using rt::Task;

namespace {

enum class Access { Anyone, LoggedIn };
enum class Arg { NoArg, ArgRequired, ArgOptional };
// Whether the argument names a path, which is then resolved before the handler runs.
enum class PathArg {
    NoPath,
    Path,              // the argument, or the current directory when there is none
    PathAfterOptions,  // the same after "ls" options such as -la, which are ignored
    PathIfGiven,       // only when there is an argument
};
enum class Data { NoData, DataConnection };  // a data connection must have been prepared
// RNFR names what RNTO, the very next command, renames.
enum class Rename { NotRename, RenameFrom, RenameTo };

std::string_view skip_ls_options(std::string_view arg) {
    while (!arg.empty() && arg.front() == '-') {
        auto sp = arg.find(' ');
        arg = sp == std::string_view::npos ? std::string_view{} : arg.substr(sp + 1);
    }
    return arg;
}

// The text of the argument that names a path, or nothing when the command takes none.
std::optional<std::string_view> path_text(PathArg rule, std::string_view arg) {
    switch (rule) {
        case PathArg::NoPath:
            return std::nullopt;
        case PathArg::Path:
            return arg;
        case PathArg::PathAfterOptions:
            return skip_ls_options(arg);
        case PathArg::PathIfGiven:
            return arg.empty() ? std::nullopt : std::optional(arg);
    }
    return std::nullopt;
}

}  // namespace

struct Session::CommandRule {
    std::string_view verb;
    Access access;
    Arg arg;
    PathArg path;
    Data data;
    Rename rename;
    Handler handler;
};

// Every command the engine knows, in the order HELP lists them. Checked before
// any handler runs, in this order: unknown 500, not logged in 530, missing or
// surplus argument 501, RNTO without RNFR 503, unacceptable path 501, a control
// character in the path 553, no data connection prepared 425.
std::span<const Session::CommandRule> Session::commands() {
    using S = Session;
    using enum Access;
    using enum Arg;
    using enum PathArg;
    using enum Data;
    using enum Rename;
    // clang-format off
    static const CommandRule kCommands[] = {
        {"USER", Anyone,   ArgRequired, NoPath,           NoData,         NotRename,  &S::cmd_user},
        {"PASS", Anyone,   ArgOptional, NoPath,           NoData,         NotRename,  &S::cmd_pass},
        {"QUIT", Anyone,   NoArg,       NoPath,           NoData,         NotRename,  &S::cmd_quit},
        {"NOOP", Anyone,   NoArg,       NoPath,           NoData,         NotRename,  &S::cmd_noop},
        {"SYST", Anyone,   NoArg,       NoPath,           NoData,         NotRename,  &S::cmd_syst},
        {"FEAT", Anyone,   NoArg,       NoPath,           NoData,         NotRename,  &S::cmd_feat},
        {"OPTS", Anyone,   ArgRequired, NoPath,           NoData,         NotRename,  &S::cmd_opts},
        {"HELP", Anyone,   ArgOptional, NoPath,           NoData,         NotRename,  &S::cmd_help},
        {"STAT", LoggedIn, ArgOptional, PathIfGiven,      NoData,         NotRename,  &S::cmd_stat},
        {"PWD",  LoggedIn, NoArg,       NoPath,           NoData,         NotRename,  &S::cmd_pwd},
        {"XPWD", LoggedIn, NoArg,       NoPath,           NoData,         NotRename,  &S::cmd_pwd},
        {"CWD",  LoggedIn, ArgRequired, Path,             NoData,         NotRename,  &S::cmd_cwd},
        {"XCWD", LoggedIn, ArgRequired, Path,             NoData,         NotRename,  &S::cmd_cwd},
        {"CDUP", LoggedIn, NoArg,       NoPath,           NoData,         NotRename,  &S::cmd_cdup},
        {"XCUP", LoggedIn, NoArg,       NoPath,           NoData,         NotRename,  &S::cmd_cdup},
        {"TYPE", LoggedIn, ArgRequired, NoPath,           NoData,         NotRename,  &S::cmd_type},
        {"MODE", LoggedIn, ArgRequired, NoPath,           NoData,         NotRename,  &S::cmd_mode},
        {"STRU", LoggedIn, ArgRequired, NoPath,           NoData,         NotRename,  &S::cmd_stru},
        {"PASV", LoggedIn, NoArg,       NoPath,           NoData,         NotRename,  &S::cmd_pasv},
        {"EPSV", LoggedIn, ArgOptional, NoPath,           NoData,         NotRename,  &S::cmd_epsv},
        {"PORT", LoggedIn, ArgRequired, NoPath,           NoData,         NotRename,  &S::cmd_port},
        {"EPRT", LoggedIn, ArgRequired, NoPath,           NoData,         NotRename,  &S::cmd_eprt},
        {"LIST", LoggedIn, ArgOptional, PathAfterOptions, DataConnection, NotRename,  &S::cmd_list},
        {"NLST", LoggedIn, ArgOptional, PathAfterOptions, DataConnection, NotRename,  &S::cmd_nlst},
        {"MLSD", LoggedIn, ArgOptional, Path,             DataConnection, NotRename,  &S::cmd_mlsd},
        {"MLST", LoggedIn, ArgOptional, Path,             NoData,         NotRename,  &S::cmd_mlst},
        {"SIZE", LoggedIn, ArgRequired, Path,             NoData,         NotRename,  &S::cmd_size},
        {"MDTM", LoggedIn, ArgRequired, Path,             NoData,         NotRename,  &S::cmd_mdtm},
        {"RETR", LoggedIn, ArgRequired, Path,             DataConnection, NotRename,  &S::cmd_retr},
        {"STOR", LoggedIn, ArgRequired, Path,             DataConnection, NotRename,  &S::cmd_stor},
        {"APPE", LoggedIn, ArgRequired, Path,             DataConnection, NotRename,  &S::cmd_appe},
        {"REST", LoggedIn, ArgRequired, NoPath,           NoData,         NotRename,  &S::cmd_rest},
        {"DELE", LoggedIn, ArgRequired, Path,             NoData,         NotRename,  &S::cmd_dele},
        {"RNFR", LoggedIn, ArgRequired, Path,             NoData,         RenameFrom, &S::cmd_rnfr},
        {"RNTO", LoggedIn, ArgRequired, Path,             NoData,         RenameTo,   &S::cmd_rnto},
        {"MKD",  LoggedIn, ArgRequired, Path,             NoData,         NotRename,  &S::cmd_mkd},
        {"XMKD", LoggedIn, ArgRequired, Path,             NoData,         NotRename,  &S::cmd_mkd},
        {"RMD",  LoggedIn, ArgRequired, Path,             NoData,         NotRename,  &S::cmd_rmd},
        {"XRMD", LoggedIn, ArgRequired, Path,             NoData,         NotRename,  &S::cmd_rmd},
        {"ALLO", LoggedIn, ArgOptional, NoPath,           NoData,         NotRename,  &S::cmd_allo},
        {"ABOR", LoggedIn, NoArg,       NoPath,           NoData,         NotRename,  &S::cmd_abor},
        {"AUTH", Anyone,   ArgRequired, NoPath,           NoData,         NotRename,  &S::cmd_auth},
        {"PBSZ", Anyone,   ArgRequired, NoPath,           NoData,         NotRename,  &S::cmd_pbsz},
        {"PROT", Anyone,   ArgRequired, NoPath,           NoData,         NotRename,  &S::cmd_prot},
        {"CCC",  Anyone,   NoArg,       NoPath,           NoData,         NotRename,  &S::cmd_ccc},
    };
    // clang-format on
    return kCommands;
}

const Session::CommandRule* Session::find_command(std::string_view verb) {
    for (const auto& c : commands())
        if (c.verb == verb) return &c;
    return nullptr;
}

Task<void> Session::dispatch(std::string_view line) {
    // An SFTP client greets first, with its SSH banner.
    if (line.starts_with("SSH-")) report(PeerProblemKind::NotFtp);
    auto parsed = parse_command_line(line);
    if (!parsed) {
        co_await reply(500, "Syntax error, command unrecognized");
        co_return;
    }
    const CommandRule* rule = find_command(parsed->verb);
    if (!rule) {
        co_await reply(500, "Unknown command");
        co_return;
    }
    if (parsed->verb != "PASS")
        shared_->log->debug("{}: {} {}", peer_.to_string(), log_safe(parsed->verb), log_safe(parsed->arg));
    if (rule->access == Access::LoggedIn && !user_) {
        co_await reply(530, "Please log in with USER and PASS");
        co_return;
    }
    if ((rule->arg == Arg::ArgRequired && !parsed->has_arg) || (rule->arg == Arg::NoArg && parsed->has_arg)) {
        co_await reply(501, "Syntax error in parameters or arguments");
        co_return;
    }
    // RNFR only holds for the command right after it.
    if (rule->rename == Rename::NotRename) rename_from_.reset();
    auto request = co_await prepare(*rule, std::move(parsed->arg));
    if (request) co_await (this->*rule->handler)(std::move(*request));
    if (rule->rename == Rename::RenameTo) rename_from_.reset();
}

Task<std::optional<Session::Request>> Session::prepare(const CommandRule& rule, std::string arg) {
    if (rule.rename == Rename::RenameTo && !rename_from_) {
        co_await reply(503, "Bad sequence of commands");
        co_return std::nullopt;
    }
    Request request{std::move(arg), {}};
    if (auto text = path_text(rule.path, request.arg)) {
        auto path = co_await path_arg(*text);
        if (!path) co_return std::nullopt;
        request.path = std::move(*path);
    }
    if (rule.data == Data::DataConnection && !data_prepared()) {
        co_await reply(425, "Use PORT or PASV first");
        co_return std::nullopt;
    }
    if (rule.data == Data::DataConnection && tls_required() && !protect_data_) {
        co_await reply(521, "Data connections must be protected: send PROT P");
        co_return std::nullopt;
    }
    co_return request;
}

Task<std::optional<std::string>> Session::path_arg(std::string_view arg) {
    if (!is_valid_utf8(arg)) {
        co_await reply(501, "Path is not valid UTF-8");
        co_return std::nullopt;
    }
    // A control character in a name (a bare CR, a NUL, an escape...) is
    // refused before anything touches the disk: such a name would break the
    // lines of replies, listings and logs, and no station takes it later.
    if (has_control_character(arg)) {
        co_await reply(553, "File name not allowed");
        co_return std::nullopt;
    }
    auto path = resolve_ftp_path(cwd_, arg);
    if (!path) {
        co_await reply(501, "Path too long");
        co_return std::nullopt;
    }
    co_return std::move(*path);
}

Task<void> Session::cmd_help(Request) {
    std::vector<std::string> lines;
    std::string row;
    int k = 0;
    for (const auto& c : commands()) {
        row += std::string(c.verb);
        row.append(6 - c.verb.size(), ' ');
        if (++k % 8 == 0) {
            lines.push_back(row);
            row.clear();
        }
    }
    if (!row.empty()) lines.push_back(row);
    co_await reply_lines(214, "The following commands are recognized:", lines, "Help OK");
}

}  // namespace norvelle::ftpd
