// Listings: LIST, NLST and MLSD over the data connection, MLST and STAT on
// the control connection.
#include "base/text.hpp"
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

// The listing goes out a batch of entries at a time: however large the
// folder, a session holds one batch and its text. LIST and NLST of a file
// list that file alone; MLSD lists directories only.
Task<void> Session::listing(std::string path, ListStyle style) {
    std::optional<DirEntry> single;
    std::unique_ptr<DirectoryReader> reader;
    auto meta = co_await storage_->metadata(*user_, path);
    if (meta && meta->kind != FileKind::Directory && style != ListStyle::Mlsd) {
        single = DirEntry{std::string(ftp_basename(path)), *meta};
    } else {
        auto opened = co_await storage_->open_listing(*user_, path);
        if (!opened) {
            reset_data();
            co_await reply_error(opened.error());
            co_return;
        }
        reader = std::move(*opened);
    }
    if (!co_await open_data()) {
        reset_data();
        co_await reply(life_ == Life::Cut ? 426 : 425, "Can't open data connection");
        co_return;
    }
    const auto now = std::chrono::system_clock::now();
    auto append_line = [style, now](std::string& out, const DirEntry& e) {
        if (style == ListStyle::List)
            out += format_list_line(e, now);
        else if (style == ListStyle::Nlst)
            out += e.name;
        else
            out += format_facts(e.meta) + " " + e.name;
        out += "\r\n";
    };
    begin_transfer("Sending the listing of", path);
    Outcome<void> sent;
    std::string out;
    if (single) {
        append_line(out, *single);
        sent = co_await write_data(out);
        transfer_bytes_ += out.size();
    }
    while (reader) {
        auto batch = co_await reader->next();
        if (!batch) {
            sent = batch.error();
            break;
        }
        if (batch->empty()) break;
        out.clear();
        for (const auto& e : *batch) append_line(out, e);
        sent = co_await write_data(out);
        if (!sent) break;
        transfer_bytes_ += out.size();
    }
    const bool aborted = end_transfer();
    if (sent && !aborted) co_await close_data_tls();
    reset_data();
    if (aborted)
        co_await reply_aborted();
    else if (!sent)
        co_await reply_error(sent.error());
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

// Without an argument the session's status (during a transfer, its progress:
// session_transfer_control.cpp); with one, a listing on the control
// connection: a folder's entries, or a file's own line (RFC 959: "analogous
// to the list command").
Task<void> Session::cmd_stat(Request r) {
    if (r.arg.empty()) {
        std::vector<std::string> lines;
        lines.push_back("Connected to " + peer_.to_string());
        lines.push_back("Logged in as " + user_->name);
        lines.push_back("TYPE: BINARY");
        co_await reply_lines(211, "FTP server status:", lines, "End of status");
        co_return;
    }
    const auto now = std::chrono::system_clock::now();
    auto meta = co_await storage_->metadata(*user_, r.path);
    if (!meta) {
        co_await reply_error(meta.error());
        co_return;
    }
    if (meta->kind != FileKind::Directory) {
        const std::vector<std::string> lines = {
            format_list_line(DirEntry{std::string(ftp_basename(r.path)), *meta}, now)};
        co_await reply_lines(213, "Status of " + r.path + ":", lines, "End of status");
        co_return;
    }
    auto opened = co_await storage_->open_listing(*user_, r.path);
    if (!opened) {
        co_await reply_error(opened.error());
        co_return;
    }
    // Streamed like a data listing: a batch of lines per write.
    if (!co_await write_control("213-Status of " + r.path + ":\r\n")) co_return;
    for (;;) {
        auto batch = co_await (*opened)->next();
        if (!batch) {
            shared_->log->debug("{}: storage: {}", peer_.to_string(), log_safe(batch.error().message));
            break;
        }
        if (batch->empty()) break;
        std::string out;
        for (const auto& e : *batch) out += " " + format_list_line(e, now) + "\r\n";
        if (!co_await write_control(std::move(out))) co_return;
    }
    co_await write_control("213 End of status\r\n");
}

}  // namespace norvelle::ftpd
