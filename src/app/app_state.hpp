#pragma once
// AppState: the one shared state record of the running program. Every reader
// and writer of any field takes `lock`, for as short a time as possible, and
// never across disk, network or waiting for a task. `service_lock` is taken
// before `lock`, never while holding it.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/thumbnail.hpp"
#include "forwarding/forward_log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/wakeup_signal.hpp"

namespace norvelle {

class ServiceControl;
class CredentialStore;
class SettingsStore;
class TransferHistory;

enum class ServerStatus { Running, Stopped, Error };
enum class IntakeMode { FtpMode, HotFolderMode };
// Whether cameras may, or must, protect their sessions with TLS (FTPS).
enum class FtpsMode { Off, Allowed, Required };

std::string_view to_text(ServerStatus status);
std::string_view to_text(IntakeMode mode);
// "hot_folder_mode" selects the hot folder; every other text the FTP mode.
IntakeMode intake_mode_from_text(std::string_view text);
std::string_view to_text(FtpsMode mode);  // "off", "allowed", "required"
std::optional<FtpsMode> ftps_mode_from_text(std::string_view text);

inline constexpr std::uint16_t kDefaultPort = 2121;
// settings.json keys of the start-up: the user's choice to start the intake
// by itself, and whether an intake was running when the program last ended.
inline constexpr const char* kStartAtLaunchKey = "start_intake_at_launch";
inline constexpr const char* kIntakeRunningKey = "intake_running";
inline constexpr std::size_t kMaxLogEntries = 500;

struct TransferLogEntry {
    std::uint64_t id = 0;
    std::string filename;
    std::uint64_t size_bytes = 0;
    std::string timestamp;  // RFC 3339, local time
    // "completed"; "not_forwarded": received whole and kept, never forwarded
    // (a movie); or "problem": a camera ran into something.
    std::string status;
    // With "problem": the camera's address and what the user can do about it.
    std::string address;
    // With "problem", that text; with "not_forwarded", why not.
    std::string message;
    ThumbnailRef thumbnail;  // the picture's; none for a problem
};

class CameraWatch;

struct AppState {
    rt::AsyncMutex lock;
    // The cameras connected to the FTP service (see app/cameras.hpp); made at the first asking.
    std::shared_ptr<CameraWatch> cameras;

    // Configuration, mirrored in settings.json and the credential store.
    std::string dest_folder;
    std::uint16_t port = kDefaultPort;
    std::string ftp_username;
    std::string ftp_password;  // credential store only
    FtpsMode ftps_mode = FtpsMode::Off;
    // The credential store could not be read at start-up: an empty ftp_password
    // may not be what the user set, so the FTP start reads it again.
    bool ftp_password_unread = false;
    std::string forward_ip;
    std::uint16_t forward_port = kDefaultPort;
    std::string forward_username;
    std::string forward_password;  // credential store only
    bool forward_enabled = false;
    ForwardTls forward_tls = ForwardTls::Off;
    // The station certificate trusted since the first FTPS connection, and
    // the station (station_key) it belongs to.
    std::string forward_tls_station;
    std::string forward_tls_fingerprint;
    std::string hot_folder;
    IntakeMode mode = IntakeMode::FtpMode;
    // Start the chosen intake by itself when the program starts, for
    // computers nobody sits at.
    bool start_at_launch = false;

    // Runtime state, never persisted.
    // The fingerprint of the receive service's certificate; empty until one is made.
    std::string certificate_fingerprint;
    // The certificate the last connection test met at a station with none
    // confirmed (station_key and fingerprint): the only one the user may confirm.
    std::string forward_tls_offered_station;
    std::string forward_tls_offered_fingerprint;
    ServerStatus server_status = ServerStatus::Stopped;
    std::deque<TransferLogEntry> transfer_logs;
    std::uint64_t next_transfer_log_id = 0;
    std::deque<ForwardLogEntry> forward_logs;
    std::uint64_t next_forward_log_id = 0;
    std::shared_ptr<rt::AsyncMutex> service_lock = std::make_shared<rt::AsyncMutex>();
    std::optional<rt::TaskHandle> server_task;
    std::optional<rt::TaskHandle> processing_task;
    std::optional<rt::TaskHandle> forward_task;
    std::shared_ptr<ServiceControl> stop_signal;
    std::shared_ptr<rt::WakeupSignal> forward_wakeup;
    std::optional<rt::TaskHandle> hot_folder_task;
    // The history and the folder of the running intake, so that what still
    // waits to be sent can be counted while it runs; none while stopped.
    std::shared_ptr<TransferHistory> run_history;
    std::filesystem::path run_root;
    // The last run ended with an intake running (quit, crash or power cut):
    // read from settings.json at start-up, cleared by the next start.
    bool resume_offered = false;
    // The page has been told whether to start at launch: once per process,
    // so a page loaded again never starts what the user stopped.
    bool launch_answered = false;

    // Idle: stopped and neither intake task present; starts refuse otherwise.
    bool intake_idle() const {
        return server_status == ServerStatus::Stopped && !server_task && !hot_folder_task;
    }
};

// The destination until the user picks one: a folder of the program's own in
// the user's Pictures folder (else in the home folder joined with
// "Pictures"; else "."), made when the service first starts with it.
inline constexpr const char* kDefaultFolderName = "Norvelle";
std::string default_destination_folder();

// A destination is served to every camera that logs in: the top of a file
// system or the whole home folder would give them far more than pictures.
inline constexpr const char* kDestinationIsRoot =
    "ドライブやファイルシステムのいちばん上のフォルダは保存先にできません。中にフォルダを作って選んでください"
    ": {}";
inline constexpr const char* kDestinationIsHome =
    "ホームフォルダそのものは保存先にできません。中にフォルダを作って選んでください: {}";
// Why `folder` cannot be the destination (by where its names lead, links
// followed), as one of the texts above; empty when it can. Touches the disk.
std::string destination_refusal(const std::string& folder);

// Builds the state at start-up: defaults, overlaid with what settings.json and the
// credential store hold. Never fails: anything unreadable leaves its default.
std::unique_ptr<AppState> load_app_state(SettingsStore* settings, CredentialStore* credentials);

// The endpoint the forwarding uses: address, login, FTPS setting and the
// certificate pinned for that station (none for another). Caller holds the lock.
ForwardEndpoint forward_endpoint(const AppState& state);
// The pinned certificate of the station the endpoint names; empty for none.
std::string pinned_fingerprint(const AppState& state, const ForwardEndpoint& endpoint);

// Appends an entry, dropping the oldest beyond the limit. Caller holds the lock.
void push_bounded(std::deque<TransferLogEntry>& logs, TransferLogEntry entry);
void push_bounded(std::deque<ForwardLogEntry>& logs, ForwardLogEntry entry);

}  // namespace norvelle
