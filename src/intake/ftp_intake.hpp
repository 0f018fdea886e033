#pragma once
// The FTP intake: the engine set up for cameras (login check, storage on the
// destination folder, a listener that records every completed upload), and the
// processing task's source that hands it the recorded uploads.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ftpd/confined_dir.hpp"
#include "ftpd/events.hpp"
#include "ftpd/server.hpp"
#include "ftpd/user.hpp"
#include "history/transfer_history.hpp"
#include "intake/processing.hpp"
#include "platform/service_control.hpp"
#include "runtime/channel.hpp"

namespace norvelle {

inline constexpr const char* kServerGreeting = "Norvelle FTP Server Ready";
// Completed uploads waiting for the processing task; the listener waits when it is full.
inline constexpr std::size_t kCompletionChannelCapacity = 256;
inline constexpr const char* kPortUnusable = "ポート {} は使用できません: {}";
inline constexpr const char* kListenerSaveFailed = "FTP受信完了履歴の保存失敗: {}";

// What a camera ran into, as the receive log tells the photographer: the
// camera's address, then what to do about it.
inline constexpr const char* kCameraLoginRefused =
    "カメラ ({}) のログインが拒否されました。カメラに設定したユーザー名とパスワードを確認してください";
// A lockout comes only from many different wrong passwords, and a new run of
// the service ends it: a restart, or a change of the login (made while the
// service is stopped).
inline constexpr const char* kCameraLockedOut =
    "カメラ ({}) はログインの失敗が続いたため、5 "
    "分間接続できません。ユーザー名とパスワードを確認してください。受信サービスを再起動するか、ユーザー名"
    "またはパスワードを変更すると、すぐに接続できるようになります";
inline constexpr const char* kCameraWantsTls =
    "カメラ ({}) が暗号化 (FTPS) で接続しようとしました。この画面の FTPS "
    "を「許可」にするか、カメラのFTP設定を暗号化なし (FTP) にしてください";
inline constexpr const char* kCameraNeedsTls =
    "カメラ ({}) が暗号化なしで接続しました。FTPS が必須に設定されています: カメラのFTP設定を暗号化あり "
    "(FTPS) にしてください";
inline constexpr const char* kCameraTlsFailed =
    "カメラ ({}) との暗号化 (FTPS) "
    "接続を確立できませんでした。カメラで証明書を受け入れたか、カメラが TLS 1.2 "
    "以上に対応しているかを確認してください";
inline constexpr const char* kCameraWantsSftp =
    "カメラ ({}) が SFTP で接続しようとしました。カメラの転送方式を FTP にしてください";
inline constexpr const char* kCameraNoSpace =
    "カメラ ({}) からの {} を保存できません: 保存先の空き容量が足りません";
inline constexpr const char* kCameraNameRefused =
    "カメラ ({}) からの {} を保存できません: このファイル名は保存先で使えません";
// A name that would run a program on the photographer's computer, or that
// hides characters (the name shown with them spelled out).
inline constexpr const char* kCameraNameNotPicture =
    "カメラ ({}) からの {} を保存しませんでした: "
    "プログラムとして開かれる名前や見えない文字を含む名前は受け付けません。"
    "写真と動画だけを送るようにカメラ (送信元) の設定を確認してください";
inline constexpr const char* kCameraNotRecorded =
    "カメラ ({}) からの {} を受信記録に残せませんでした。カメラは送信失敗として扱います";
inline constexpr const char* kCameraUploadFailed = "カメラ ({}) からの {} を保存できませんでした";
// The transfer ended before the picture did (a camera switched off in the
// middle closes the connection as if the file were done): the file is kept
// as it came, not recorded, and the camera's next upload of it takes its place.
inline constexpr const char* kCameraUploadCut =
    "カメラ ({}) からの {} は途中で切れていたため受信していません（カメラの再送を待ちます）";

// The same problem from the same address is told at most once in this time.
inline constexpr std::chrono::seconds kCameraProblemInterval{60};

// The receive-log text for a problem.
std::string camera_problem_text(const ftpd::PeerProblem& problem);

// Where the program hears of a camera's problems: its address, the picture's
// file name (empty when none), and the text for the user.
using CameraProblemSink = std::function<void(std::string address, std::string filename, std::string text)>;

// Where the program hears what the cameras connected now are doing (see
// ftpd::SessionEvent); called on the connection's strand, must not block.
using CameraActivitySink = std::function<void(const ftpd::SessionEvent&)>;

using CompletionChannel = rt::BoundedChannel<std::filesystem::path>;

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

// Records every completed upload (or rename onto a picture or a movie) as
// FTP-confirmed in the history, then hands its local path to the processing
// task. The path is where the storage kept the bytes, which for an upload onto
// a confirmed picture's name may be another name, or that picture itself. A
// picture is recorded only when it is whole (its structure ends inside the
// file); a cut one is refused, so the camera hears that it failed, and told as
// cut in place of the engine's "not recorded".
class CompletionListener final : public ftpd::DataEventListener {
  public:
    // dir is the engine's root: an upload is read below its handle, as the
    // engine wrote it.
    CompletionListener(std::shared_ptr<ftpd::ConfinedDir> dir, std::shared_ptr<TransferHistory> history,
                       std::shared_ptr<CompletionChannel> completed, std::shared_ptr<ServiceControl> control,
                       rt::asio::thread_pool& pool);
    // False when the upload could not be recorded: the camera is then told it failed.
    rt::Task<bool> on_event(const ftpd::User& user, ftpd::DataEvent event) override;
    // Passed on to the sink, each address and kind at most once a minute.
    void on_problem(const ftpd::PeerProblem& problem) override;
    void set_problem_sink(CameraProblemSink sink) { problem_sink_ = std::move(sink); }
    // Passed on to the sink as it comes.
    void on_session(const ftpd::SessionEvent& event) override {
        if (activity_sink_) activity_sink_(event);
    }
    void set_activity_sink(CameraActivitySink sink) { activity_sink_ = std::move(sink); }

  private:
    enum class Taken { Recorded, Cut };
    // A picture is checked to be whole before it is recorded; a movie is not.
    rt::Task<Result<Taken>> confirm(const std::string& ftp_path, const std::filesystem::path& file,
                                    bool picture);
    // Whether the upload at this FTP path was just refused as cut (and forgets it).
    bool take_cut(const std::string& ftp_path);

    std::shared_ptr<ftpd::ConfinedDir> dir_;
    std::filesystem::path root_;
    CameraProblemSink problem_sink_;
    CameraActivitySink activity_sink_;
    std::mutex problems_mutex_;
    // Per address, the problems told in the last minute: an engine kind by its
    // number, a cut upload as kToldCut.
    static constexpr int kToldCut = -1;
    std::map<std::pair<std::string, int>, std::chrono::steady_clock::time_point> told_;
    std::set<std::string> cut_paths_;  // refused as cut, until the engine reports them
    std::shared_ptr<TransferHistory> history_;
    std::shared_ptr<CompletionChannel> completed_;
    std::shared_ptr<ServiceControl> control_;
    rt::asio::thread_pool& pool_;
};

// The processing task's source in FTP mode: the uploads the listener recorded,
// taken at once, and on a rescan every recorded file not yet processed.
class FtpUploads final : public PictureSource {
  public:
    explicit FtpUploads(std::shared_ptr<CompletionChannel> completed) : completed_(std::move(completed)) {}
    rt::Task<Status> open(rt::asio::thread_pool&) override { co_return Status{}; }
    rt::WakeupSignal& arrivals() override { return completed_->sent_signal(); }
    void take_arrivals(std::vector<std::filesystem::path>& into) override;
    Result<std::vector<std::filesystem::path>> rescan(TransferHistory& history,
                                                      const std::filesystem::path& root) override;
    bool ready(const platform::FileStamp&, std::chrono::steady_clock::duration) const override {
        return true;
    }
    bool confirmed_by_upload() const override { return true; }
    std::string_view log_target() const override;

  private:
    std::shared_ptr<CompletionChannel> completed_;
};

struct FtpIntakeSettings {
    std::string dest_folder;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    CameraProblemSink camera_problem;    // may be empty
    CameraActivitySink camera_activity;  // may be empty
    // FTPS: the mode, and the TLS settings with the computer's certificate when not Off.
    ftpd::TlsMode tls_mode = ftpd::TlsMode::Off;
    std::shared_ptr<const tls::Config> tls;
};

// A bound server, not yet running, and the source that feeds the processing task.
struct FtpIntake {
    std::shared_ptr<ftpd::Server> server;
    std::shared_ptr<FtpUploads> source;
    std::filesystem::path root;  // the destination folder, canonical
};

// Resolves the destination folder, checks the port is free, opens the storage,
// removes what uploads written aside left at a crash (their notes are kept
// beside the history), and binds the server; the error text says what failed.
rt::Task<Result<FtpIntake>> open_ftp_intake(FtpIntakeSettings settings, rt::Executor executor,
                                            rt::asio::thread_pool& pool,
                                            std::shared_ptr<TransferHistory> history,
                                            std::shared_ptr<ServiceControl> control);

}  // namespace norvelle
