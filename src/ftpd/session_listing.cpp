// Listings: LIST, NLST and MLSD over the data connection, MLST and STAT on
// the control connection.
#include "ftpd/ftp_path.hpp"
#include "ftpd/listing.hpp"
#include "ftpd/session.hpp"

namespace norvelle::ftpd {

using rt::Task;

Task<void> Session::cmd_list(Request r) {
    co_await listing(std::move(r.path), ListStyle::List);
}
Task<void> Session::cmd_nlst(Request r) {
    co_await listing(std::move(r.path), ListStyle::Nlst);
}
Task<void> Session::cmd_mlsd(Request r) {
    co_await listing(std::move(r.path), ListStyle::Mlsd);
}

// LIST and NLST of a file list that file alone; MLSD lists directories only.
Task<Outcome<std::vector<DirEntry>>> Session::entries_for(const std::string& path, ListStyle style) {
    auto meta = co_await storage_->metadata(*user_, path);
    if (meta && meta->kind != FileKind::Directory && style != ListStyle::Mlsd)
        co_return std::vector<DirEntry>{DirEntry{std::string(ftp_basename(path)), *meta}};
    co_return co_await storage_->list(*user_, path);
}

Task<void> Session::listing(std::string path, ListStyle style) {
    auto entries = co_await entries_for(path, style);
    if (!entries) {
        reset_data();
        co_await reply_error(entries.error());
        co_return;
    }
    std::string out;
    const auto now = std::chrono::system_clock::now();
    for (const auto& e : *entries) {
        if (style == ListStyle::List)
            out += format_list_line(e, now);
        else if (style == ListStyle::Nlst)
            out += e.name;
        else
            out += format_facts(e.meta) + " " + e.name;
        out += "\r\n";
    }
    const bool sent = co_await send_data(out);
    reset_data();
    if (!sent)
        co_await reply(data_timed_out_ || life_ != Life::Cut ? 425 : 426, "Can't open data connection");
    else
        co_await reply(226, "Transfer complete");
}

Task<void> Session::cmd_mlst(Request r) {
    auto meta = co_await storage_->metadata(*user_, r.path);
    if (!meta) {
        co_await reply_error(meta.error());
        co_return;
    }
    std::vector<std::string> lines;
    lines.push_back(format_facts(*meta) + " " + r.path);
    const std::string title = "Listing " + r.path;
    co_await reply_lines(250, title, lines, "End");
}

// Without an argument the session's status; with one, a listing on the
// control connection.
Task<void> Session::cmd_stat(Request r) {
    if (r.arg.empty()) {
        std::vector<std::string> lines;
        lines.push_back("Connected to " + peer_.to_string());
        lines.push_back("Logged in as " + user_->name);
        lines.push_back("TYPE: BINARY");
        co_await reply_lines(211, "FTP server status:", lines, "End of status");
        co_return;
    }
    auto entries = co_await storage_->list(*user_, r.path);
    if (!entries) {
        co_await reply_error(entries.error());
        co_return;
    }
    std::vector<std::string> lines;
    const auto now = std::chrono::system_clock::now();
    for (const auto& e : *entries) lines.push_back(format_list_line(e, now));
    const std::string title = "Status of " + r.path + ":";
    co_await reply_lines(213, title, lines, "End of status");
}

}  // namespace norvelle::ftpd
