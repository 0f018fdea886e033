#pragma once
// The upload processing task: collects candidate files in a pending set,
// decides when each is ready, and runs the per-file pipeline on it (history
// marks, the receive-log entry, the preview and the hand-over to the forward
// queue). One task serves both intakes: with a completion channel it runs in
// FTP mode, without one it watches the hot folder.
#include <chrono>
#include <filesystem>
#include <memory>

#include "core.hpp"
#include "forwarder.hpp"
#include "ftp_server.hpp"
#include "service_control.hpp"
#include "transfer_history.hpp"

namespace norvelle {

inline constexpr const char* kWaitingForFile = "ファイル確定待機 ({}): {}";
inline constexpr const char* kQueueFullWaiting = "転送キューの空きを待っています";
inline constexpr const char* kQueueRefused = "転送キューへ追加できません: {}";
inline constexpr const char* kNoFileName = "ファイル名がありません";
inline constexpr const char* kPreviewTooSmall = "埋め込みJPEGが小さすぎます（{}x{}）";
inline constexpr std::uint32_t kMinPreviewSide = 1000;

struct ProcessingPacing {
    std::chrono::milliseconds tick{500};
    int ticks_per_rescan = 10;
    std::chrono::milliseconds settle{10'000};  // hot folder: unchanged this long before it is taken
};

struct UploadProcessing {
    Core& core;
    std::filesystem::path root;
    std::shared_ptr<ForwardQueue> queue;
    std::shared_ptr<ServiceControl> control;
    std::shared_ptr<TransferHistory> history;
    std::shared_ptr<CompletionChannel> completed;  // null: hot folder mode
    ProcessingPacing pacing{};
};

rt::Task<void> run_upload_processing(UploadProcessing task);

// The two tasks every intake runs, joined by a new forward queue: the upload
// processing task (FTP mode when given a completion channel, hot folder mode
// without one) and the forward worker.
struct IntakeTasks {
    rt::TaskHandle processing;
    rt::TaskHandle forward;
};
IntakeTasks start_intake_tasks(Core& core, const std::filesystem::path& root, std::shared_ptr<ServiceControl> control,
                               std::shared_ptr<rt::WakeupSignal> wakeup, std::shared_ptr<TransferHistory> history,
                               std::shared_ptr<CompletionChannel> completed);

// The forwarded file's name: the stem and ".jpg" (IMG_0001.CR3 → IMG_0001.jpg).
std::string destination_name(const std::filesystem::path& file);

Json to_json(const TransferLogEntry& entry);

}  // namespace norvelle
