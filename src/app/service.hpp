#pragma once
// The receive service: start and stop of either intake (the FTP server or the
// hot folder), the status the page shows, and the tasks of one run wired
// together: the intake's source feeds the processing task, which hands
// previews to the forward queue, which the forward worker empties. Starts and
// stops wait for the service lock, so they never overlap.
#include "app/core.hpp"
#include "base/result.hpp"

namespace norvelle {

inline constexpr const char* kAlreadyRunning = "受信サービスは既に起動中です";
inline constexpr const char* kServerStartFailed = "サーバー起動失敗: {}";
inline constexpr const char* kCertificateFailed = "FTPS の証明書を用意できません: {}";
inline constexpr const char* kStopTaskErrors = "停止時のタスクエラー: {}";
inline constexpr const char* kForwardNotRunning = "転送サービスが起動していません";
inline constexpr const char* kCertificateWhileRunning = "サーバー稼働中は証明書を作り直せません";

// Waits for the lock that serialises starts and stops and holds it.
rt::Task<rt::AsyncMutex::Guard> hold_service_lock(Core& core);

// The FTP intake with the settings in AppState.
rt::Task<Status> start_server(Core& core);
// The hot folder intake with the settings in AppState.
rt::Task<Status> start_hot_folder(Core& core);
// One stop for both intakes: ends whatever runs and sets the status to stopped.
rt::Task<Status> stop_service(Core& core);
// Appends an entry to the forward log (the newest 500 are kept) with the next
// id and the time now, and shows it to the page.
rt::Task<void> add_forward_log(Core& core, ForwardLogEntry entry);
// Trusts the station certificate from now on for that station (station_key):
// saved in the settings, then in the state. An empty fingerprint forgets it.
rt::Task<Status> keep_station_certificate(Core& core, std::string station, std::string fingerprint);

// Log entries as the page receives them, keys in sorted order.
Json to_json(const TransferLogEntry& entry);
Json to_json(const ForwardLogEntry& entry);

// A new root and server certificates for the receive service, while it is
// stopped; the root's fingerprint. Cameras that imported the old root must
// import the new one.
rt::Task<Result<std::string>> renew_service_certificates(Core& core);
// Writes the root certificate (made first when there is none) into `card`,
// under the names cameras look for; the names written.
rt::Task<Result<std::vector<std::string>>> save_service_root(Core& core, std::filesystem::path card);

// Wakes the forward worker of the running service: a wait in progress ends at
// once, otherwise the next one does.
rt::Task<Status> retry_forward_now(Core& core);

}  // namespace norvelle
