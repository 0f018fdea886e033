/*
 * Derives the paths for the settings, lock and log from one per-user folder, and builds the shared
 * state on top of them. Path lookups hand their error up to the caller, while the constructor and
 * the log setup carry on without the missing piece. The constructor opens the settings first,
 * since the loaded state then feeds the run summary.
 */
#include "app/core.hpp"

#include <system_error>

#include "app/ftps.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/file_io.hpp"
#include "platform/known_folders.hpp"

namespace norvelle {

Result<std::filesystem::path> app_data_folder() {
    auto base = platform::user_data_folder();
    if (!base) return std::move(base).error();
    return *base / kAppIdentifier;
}

Result<std::optional<platform::FileLock>> lock_data_folder() {
    auto folder = app_data_folder();
    if (!folder) return std::move(folder).error();
    std::error_code ec;
    // The lock file lives inside this folder, so it must exist first; a folder already there is no
    // error.
    std::filesystem::create_directories(*folder, ec);
    if (ec) return fail(ec.message());
    return platform::FileLock::try_acquire(*folder / kDataFolderLockName);
}

Result<std::filesystem::path> log_folder() {
    auto folder = app_data_folder();
    if (!folder) return std::move(folder).error();
    return *folder / kLogFolderName;
}

void start_log_file(std::string_view host_name) {
    auto logger = log::get(log::kCommands);
    auto folder = log_folder();
    if (!folder) {
        logger->warn("no log file: {}", folder.error().message);
        return;
    }
    const auto file = *folder / kLogFileName;
    if (auto added = log::add_file(file, make_append_file()); !added) {
        logger->warn("no log file {}: {}", path_to_text(file), added.error().message);
        return;
    }
    // Logged after the file is added, so this line reaches it too.
    logger->info("{} {} ({}) started; log file {}", kProductName, kVersion, host_name, path_to_text(file));
}

Core::Core(rt::Runtime& runtime, Host& host, std::shared_ptr<CredentialStore> credentials)
    : runtime_(runtime), host_(host), credentials_(std::move(credentials)) {
    auto settings = open_settings();
    // The raw pointer stays valid because settings_ keeps the store alive; a failed open passes
    // null instead.
    state_ = load_app_state(settings ? settings->get() : nullptr, credentials_.get());
    if (auto folder = app_data_folder())
        state_->certificate_fingerprint = stored_root_fingerprint(*folder).value_or("");
    run_summary_ = std::make_shared<RunSummaryFeed>(runtime_.executor(), host_);
    run_summary_->summary().set_forward_enabled(state_->forward_enabled);
}

Result<std::shared_ptr<SettingsStore>> Core::open_settings() {
    // Held through the open, so overlapping first calls cannot create two stores.
    std::lock_guard lock(settings_mutex_);
    if (settings_) return settings_;
    auto folder = app_data_folder();
    if (!folder) return std::move(folder).error();
    auto store = SettingsStore::open(*folder / kSettingsFileName);
    // settings_ stays empty on failure, so the next call tries again.
    if (!store) return std::move(store).error();
    settings_ = *store;
    return settings_;
}

}  // namespace norvelle
