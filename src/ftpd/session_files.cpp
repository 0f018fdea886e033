// The current directory and changes to files and directories: PWD, CWD,
// CDUP, SIZE, MDTM, DELE, RNFR, RNTO, MKD, RMD.
#include "ftpd/listing.hpp"
#include "ftpd/session.hpp"
#include "ftpd/session_common.hpp"

namespace norvelle::ftpd {

using rt::Task;

// ---- the current directory ----

Task<void> Session::cmd_pwd(Request) {
    const std::string text = quote_path(cwd_) + " is the current directory";
    co_await reply(257, text);
}

Task<void> Session::cmd_cwd(Request r) {
    co_await change_dir(std::move(r.path));
}

Task<void> Session::cmd_cdup(Request) {
    auto path = co_await path_arg("..");
    if (!path) co_return;
    co_await change_dir(std::move(*path));
}

Task<void> Session::change_dir(std::string path) {
    auto ok = co_await storage_->change_dir(*user_, path);
    if (!ok) {
        co_await reply_error(ok.error());
        co_return;
    }
    cwd_ = std::move(path);
    const std::string text = "Directory changed to " + cwd_;
    co_await reply(250, text);
}

// ---- file information ----

Task<void> Session::cmd_size(Request r) {
    auto meta = co_await storage_->metadata(*user_, r.path);
    if (!meta) {
        co_await reply_error(meta.error());
    } else if (meta->kind == FileKind::Directory) {
        co_await reply(550, "Not a regular file");
    } else {
        const std::string text = std::to_string(meta->size);
        co_await reply(213, text);
    }
}

Task<void> Session::cmd_mdtm(Request r) {
    auto meta = co_await storage_->metadata(*user_, r.path);
    if (!meta)
        co_await reply_error(meta.error());
    else
        co_await reply(213, format_timeval(meta->modified));
}

// ---- changes ----

Task<void> Session::cmd_dele(Request r) {
    auto ok = co_await storage_->remove_file(*user_, r.path);
    if (!ok) {
        co_await reply_error(ok.error());
        co_return;
    }
    co_await notify(EventKind::FileDeleted, r.path);
    co_await reply(250, "File removed");
}

Task<void> Session::cmd_rnfr(Request r) {
    auto meta = co_await storage_->metadata(*user_, r.path);
    if (!meta) {
        co_await reply_error(meta.error());
        co_return;
    }
    rename_from_ = std::move(r.path);
    co_await reply(350, "Ready for destination name");
}

// RNTO reaches its handler only while an RNFR has named what to rename (see prepare).
Task<void> Session::cmd_rnto(Request r) {
    auto renamed = co_await storage_->rename(*user_, *rename_from_, r.path);
    if (!renamed) {
        if (renamed.error().kind == ErrorKind::InvalidName) report(PeerProblemKind::NameRefused, r.path);
        co_await reply_error(renamed.error());
        co_return;
    }
    if (!co_await notify(EventKind::RenameCompleted, *renamed, 0, &*rename_from_)) {
        report(PeerProblemKind::NotRecorded, *renamed);
        co_await reply(451, "Local error in processing");
        co_return;
    }
    co_await reply(250, "Rename successful");
}

Task<void> Session::cmd_mkd(Request r) {
    auto ok = co_await storage_->make_dir(*user_, r.path);
    if (!ok) {
        if (ok.error().kind == ErrorKind::InvalidName) report(PeerProblemKind::NameRefused, r.path);
        co_await reply_error(ok.error());
        co_return;
    }
    co_await notify(EventKind::DirectoryCreated, r.path);
    const std::string text = quote_path(r.path) + " created";
    co_await reply(257, text);
}

Task<void> Session::cmd_rmd(Request r) {
    auto ok = co_await storage_->remove_dir(*user_, r.path);
    if (!ok) {
        co_await reply_error(ok.error());
        co_return;
    }
    co_await notify(EventKind::DirectoryRemoved, r.path);
    co_await reply(250, "Directory removed");
}

}  // namespace norvelle::ftpd
