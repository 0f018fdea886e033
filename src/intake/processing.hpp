#pragma once
// The processing task: collects candidate files from one source in a pending
// set, decides when each is ready, and runs the per-file pipeline on it
// (history marks, the receive-log entry, the preview and the hand-over to the
// forward queue). The FTP intake and the hot folder are its two sources; the
// task itself knows neither.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/thumbnail.hpp"
#include "forwarding/forwarder.hpp"
#include "history/transfer_history.hpp"
#include "platform/files.hpp"
#include "platform/service_control.hpp"
#include "runtime/wakeup_signal.hpp"

namespace norvelle {

inline constexpr const char* kWaitingForFile = "ファイル確定待機 ({}): {}";
inline constexpr const char* kQueueFullWaiting = "転送キューの空きを待っています";
inline constexpr const char* kQueueRefused = "転送キューへ追加できません: {}";
inline constexpr const char* kNoFileName = "ファイル名がありません";
inline constexpr const char* kPreviewTooSmall = "埋め込みJPEGが小さすぎます（{}x{}）";
inline constexpr const char* kNoPreview = "プレビューを作成できないため転送しません（再試行します）: {}";
// A name holding a control character (a line break, say) could not travel to
// the station, and would hold up every picture queued after it.
inline constexpr const char* kControlCharacterName =
    "ファイル名に制御文字が含まれるため転送しません（名前を変えると転送します）";
// A movie a camera uploads is kept and logged, never forwarded.
inline constexpr const char* kMovieNotForwarded = "動画は転送しません";
// A preview smaller than this on either side is not worth showing at the station.
inline constexpr std::uint32_t kMinPreviewSide = 1000;

// jpg, jpeg, the RAW formats and HEIF (hif, heif, heic), by extension in any
// letter case (ASCII).
bool is_supported_file(const std::filesystem::path& file);
// The movie files cameras record (.mp4, .mov, .crm, .mts, .m2ts, .mxf, .avi,
// .nev), by extension in ASCII letter case only, as is_supported_file.
bool is_movie_file(const std::filesystem::path& file);
// The same of a name alone, as a folder listing gives it.
bool is_supported_name(const std::filesystem::path::string_type& name);
// The forwarded file's name: the stem and ".jpg" (IMG_0001.CR3 → IMG_0001.jpg).
std::string destination_name(const std::filesystem::path& file);

// Where candidate files come from.
class PictureSource {
  public:
    virtual ~PictureSource() = default;
    // Prepares the source before the first wait; an error ends the task.
    virtual rt::Task<Status> open(rt::asio::thread_pool& pool) = 0;
    // Given whenever something may have arrived; take_arrivals then takes it without waiting.
    virtual rt::WakeupSignal& arrivals() = 0;
    virtual void take_arrivals(std::vector<std::filesystem::path>& into) = 0;
    // The files a periodic rescan finds that still need work as far as the
    // history tells (blocking): each is taken as it is, without another look
    // at the history first. An error means the history refuses all work.
    virtual Result<std::vector<std::filesystem::path>> rescan(TransferHistory& history,
                                                              const std::filesystem::path& root) = 0;
    // Whether a file unchanged this long with this stamp may be taken now.
    virtual bool ready(const platform::FileStamp& stamp,
                       std::chrono::steady_clock::duration unchanged_for) const = 0;
    // True for uploads the FTP intake confirmed: only a file whose record says
    // so, for the version read, is processed, and the record keeps that mark.
    virtual bool confirmed_by_upload() const = 0;
    // The log target of the source's lines.
    virtual std::string_view log_target() const = 0;
};

// What the processing task needs of the program that runs it.
class ProcessingHost : public ForwardHost {
  public:
    virtual rt::Task<bool> forward_enabled() = 0;
    // The picture's receive-log entry, once per version, with its thumbnail (or none).
    virtual rt::Task<void> add_receive_log(std::string filename, std::uint64_t size_bytes,
                                           ThumbnailRef thumbnail) = 0;
    // The receive-log entry of a file that is kept but not forwarded (a
    // movie), once per version, with the reason.
    virtual rt::Task<void> add_unforwarded_receive_log(std::string filename, std::uint64_t size_bytes,
                                                       std::string reason) = 0;
    // A thumbnail for the picture, still without its image; none where the
    // host shows none.
    virtual ThumbnailRef new_thumbnail(const std::filesystem::path& /*picture*/) { return nullptr; }
    // The thumbnail now has its image.
    virtual rt::Task<void> thumbnail_made(ThumbnailRef thumbnail) { co_return; }
    // The service cannot go on (the history refuses all work, the watcher failed).
    virtual rt::Task<void> report_error(std::string message) = 0;
};

struct ProcessingPacing {
    std::chrono::milliseconds tick{500};
    int ticks_per_rescan = 10;
};

struct Processing {
    ProcessingHost& host;
    rt::asio::thread_pool& pool;
    std::shared_ptr<PictureSource> source;
    std::filesystem::path root;
    std::shared_ptr<ForwardQueue> queue;
    std::shared_ptr<ServiceControl> control;
    std::shared_ptr<TransferHistory> history;
    ProcessingPacing pacing{};
};

// Runs until the stop flag is set or the source fails.
rt::Task<void> run_processing(Processing task);

}  // namespace norvelle
