#pragma once
// The receive service: start and stop of the FTP intake, its login check, the
// listener that records every completed upload, and the service status.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core.hpp"
#include "ftpd/events.hpp"
#include "ftpd/user.hpp"
#include "result.hpp"
#include "runtime/channel.hpp"
#include "service_control.hpp"
#include "transfer_history.hpp"

namespace norvelle {

inline constexpr const char* kServerGreeting = "Norvelle FTP Server Ready";
inline constexpr std::size_t kCompletionChannelCapacity = 256;
inline constexpr std::size_t kForwardQueueCapacity = 8;

inline constexpr const char* kAlreadyRunning = "受信サービスは既に起動中です";
inline constexpr const char* kServerStartFailed = "サーバー起動失敗: {}";
inline constexpr const char* kPortUnusable = "ポート {} は使用できません: {}";
inline constexpr const char* kStopTaskErrors = "停止時のタスクエラー: {}";
inline constexpr const char* kListenerSaveFailed = "FTP受信完了履歴の保存失敗: {}";

using CompletionChannel = rt::BoundedChannel<std::filesystem::path>;

// jpg, jpeg and the RAW formats, by extension in ASCII lower case.
bool is_supported_file(const std::filesystem::path& file);

// Logins are open to anyone unless both a user name and a password are set;
// then both must match byte for byte.
class SimpleAuthenticator final : public ftpd::Authenticator {
public:
    SimpleAuthenticator(std::string username, std::string password);
    bool required() const { return required_; }
    rt::Task<Result<ftpd::User>> authenticate(std::string user, std::optional<std::string> password) override;

private:
    std::string username_;
    std::string password_;
    bool required_;
};

// Records every completed upload (or rename onto a picture) as FTP-confirmed in
// the history, then hands its local path to the upload processing task.
class CompletionListener final : public ftpd::DataEventListener {
public:
    CompletionListener(std::filesystem::path root, std::shared_ptr<TransferHistory> history,
                       std::shared_ptr<CompletionChannel> completed, std::shared_ptr<ServiceControl> control,
                       rt::asio::thread_pool& pool);
    // False when the upload could not be recorded: the camera is then told it failed.
    rt::Task<bool> on_event(const ftpd::User& user, ftpd::DataEvent event) override;

    // root joined with the FTP path's names; nothing for a ".." or a drive prefix.
    static std::optional<std::filesystem::path> local_path(const std::filesystem::path& root,
                                                           const std::string& ftp_path);

private:
    rt::Task<Status> confirm(const std::filesystem::path& file);

    std::filesystem::path root_;
    std::shared_ptr<TransferHistory> history_;
    std::shared_ptr<CompletionChannel> completed_;
    std::shared_ptr<ServiceControl> control_;
    rt::asio::thread_pool& pool_;
};

// Settings the program gives the engine; tests shorten the times.
struct ServerTimings {
    std::chrono::milliseconds idle_timeout{300'000};
    std::chrono::milliseconds grace_period{5'000};
    std::uint16_t passive_port_min = 49152;
    std::uint16_t passive_port_max = 65535;
};

rt::Task<Status> start_server(Core& core, ServerTimings timings = {});

// Steps both intakes' start and the stop share.
// Waits for the lock that serialises starts and stops and holds it.
rt::Task<rt::AsyncMutex::Guard> hold_service_lock(Core& core);
// Opens the transfer history of a new run from the app data folder.
rt::Task<Result<std::shared_ptr<TransferHistory>>> open_history(Core& core);
// Stores the status, then tells the page.
rt::Task<void> set_server_status(Core& core, ServerStatus status);
// One stop for both intakes: ends whatever runs and sets the status to stopped.
rt::Task<Status> stop_service(Core& core);
// Logs the failure, sets the status to error and tells the page; tasks keep running.
rt::Task<void> report_server_error(Core& core, std::string message);
void emit_server_status(Core& core, ServerStatus status);

}  // namespace norvelle
