#pragma once
// The core as its hosts see it: the shared state, the stores, the runtime, and
// the small interface back to the host (events, window, exit). The desktop
// shell and the headless host both build one Core and feed it commands.
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/app_state.hpp"
#include "app/run_summary.hpp"
#include "app/settings_store.hpp"
#include "app/thumbnails.hpp"
#include "base/result.hpp"
#include "platform/credential_store.hpp"
#include "platform/file_lock.hpp"
#include "runtime/runtime.hpp"

namespace norvelle {

inline constexpr const char* kAppIdentifier = "jp.quorlis.norvelle";
inline constexpr const char* kProductName = "Norvelle";
inline constexpr const char* kVersion = "1.0.3";

// JSON for the page: members keep the order they were written in, so results
// and event payloads come out in their documented key order.
using Json = nlohmann::ordered_json;

// What the core needs from whoever hosts it.
class Host {
  public:
    virtual ~Host() = default;
    // Sends an event to the page; a failure to deliver is ignored.
    virtual void emit(std::string_view event, const Json& payload) = 0;
    // Hides the main window; errors are ignored.
    virtual void hide_window() = 0;
    // Ends the program at once with the exit code; nothing is stopped or saved first.
    [[noreturn]] virtual void quit(int code) = 0;
    // Shows a folder in the system's file manager; false when this host cannot.
    virtual bool open_folder(const std::filesystem::path&) { return false; }
    // Shows a received picture in its folder, selected where the file manager
    // can be asked so; the picture itself is never opened.
    virtual bool show_picture(const std::filesystem::path& picture) {
        return open_folder(picture.parent_path());
    }
};

// <per-user data folder>/jp.quorlis.norvelle, the same for every host.
Result<std::filesystem::path> app_data_folder();

// Two hosts writing one history would undo each other's saves, so a host takes
// this lock on the data folder before it builds its Core, and ends with
// kExitDataFolderInUse when another holds it.
inline constexpr const char* kDataFolderInUse = "データフォルダは別のNorvelleが使用中です: {}";
inline constexpr int kExitDataFolderInUse = 3;
inline constexpr const char* kDataFolderLockName = "norvelle.lock";
// The lock (the folder is created first), nothing when another process holds
// it, or an error when the lock file cannot be opened.
Result<std::optional<platform::FileLock>> lock_data_folder();

// The log file, in a folder of its own inside the data folder so the user can
// send the whole folder: norvelle.log and the older norvelle.1.log, norvelle.2.log.
inline constexpr const char* kLogFolderName = "logs";
inline constexpr const char* kLogFileName = "norvelle.log";
Result<std::filesystem::path> log_folder();
// Starts writing the log to the file as well (once the data folder is this
// host's), and says in it who started. A failure is logged and changes nothing else.
void start_log_file(std::string_view host_name);

class Core {
  public:
    // Loads the settings and passwords into a fresh AppState; problems there are
    // silent and leave the defaults.
    Core(rt::Runtime& runtime, Host& host, std::shared_ptr<CredentialStore> credentials);

    rt::Runtime& runtime() { return runtime_; }
    Host& host() { return host_; }
    AppState& state() { return *state_; }
    // The thumbnails the log entries show, by id; readable from any thread.
    ThumbnailIndex& thumbnails() { return thumbnails_; }
    CredentialStore& credentials() { return *credentials_; }
    // The counts of the current run, and the event that tells the page of them.
    RunSummaryFeed& run_summary() { return *run_summary_; }

    // The settings store bound to settings.json; after the first success every
    // call gives the same open store.
    Result<std::shared_ptr<SettingsStore>> open_settings();

    template <class F>
    auto blocking(F fn) {
        return rt::run_blocking(runtime_.blocking_pool(), std::move(fn));
    }

  private:
    rt::Runtime& runtime_;
    Host& host_;
    std::shared_ptr<CredentialStore> credentials_;
    std::mutex settings_mutex_;
    std::shared_ptr<SettingsStore> settings_;
    std::unique_ptr<AppState> state_;
    ThumbnailIndex thumbnails_{thumbnails_enabled_by_environment()};
    std::shared_ptr<RunSummaryFeed> run_summary_;
};

}  // namespace norvelle
