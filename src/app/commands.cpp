#include "app/commands.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include "app/cameras.hpp"
#include "app/lifecycle.hpp"
#include "app/service.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "forwarding/ftp_client.hpp"
#include "ftpd/limits.hpp"
#include "platform/files.hpp"
#include "platform/lan_address.hpp"

namespace norvelle {
namespace fs = std::filesystem;
using json = Json;

namespace msg {
constexpr const char* kPortTooLow = "1024以上のポートを指定してください";
constexpr const char* kPortWhileRunning = "サーバー稼働中はポートを変更できません";
constexpr const char* kCredentialsWhileRunning = "サーバー稼働中は認証情報を変更できません";
constexpr const char* kCredentialsTooLong =
    "ユーザー名とパスワードはそれぞれ{}バイト以内にしてください（日本語は約{}文字）";
constexpr const char* kFtpsWhileRunning = "サーバー稼働中は FTPS の設定を変更できません";
constexpr const char* kModeWhileActive = "受信サービスを停止してからモードを変更してください";
constexpr const char* kFolderCreate = "フォルダ作成失敗: ";
constexpr const char* kStoreOpen = "ストア取得失敗: ";
constexpr const char* kStoreSave = "設定保存失敗: ";
constexpr const char* kLogFolderUnavailable = "ログフォルダを作成できません: {}";
constexpr const char* kLogFolderNotFolder = "ログフォルダがリンクかフォルダではないため開きません: {}";
constexpr const char* kPasswordSave = "パスワード保存失敗: ";
constexpr const char* kPasswordLoad = "パスワード読み込み失敗: ";
constexpr const char* kForwardPasswordSave = "転送パスワード保存失敗: ";
constexpr const char* kForwardPasswordLoad = "転送パスワード読み込み失敗: ";
constexpr const char* kPictureGone = "この写真はもう一覧にありません";
constexpr const char* kNoThumbnail = "この写真のサムネイルはまだありません";
constexpr const char* kPictureFolderGone = "この写真のフォルダはもうありません: {}";
constexpr const char* kPictureFolderLink = "この写真のフォルダはリンクに置き換えられているため開きません: {}";
constexpr const char* kPictureFolderNotFolder =
    "この写真のフォルダはフォルダではなくなっているため開きません: {}";
constexpr const char* kPictureFolderOutside = "この写真のフォルダは保存先の外にあるため開きません: {}";
constexpr const char* kPictureFolderUnchecked = "この写真のフォルダを確かめられないため開きません: {}";
constexpr const char* kCardFolderMissing = "保存先のフォルダがありません: {}";
constexpr const char* kCardFolderLink =
    "リンクのフォルダには保存できません。リンク先のフォルダを選んでください: {}";
constexpr const char* kRootSaveFailed = "ルート証明書を保存できません: {}";
constexpr const char* kNotOffered =
    "この証明書は直前の接続確認で転送先が示したものではありません。もう一度「接続確認」をしてください";
}  // namespace msg

namespace {

// ------------------------------------------------------------ argument reading

class Args {
  public:
    Args(std::string_view command, const json& args) : command_(command), args_(args) {}

    Result<std::string> string(const char* name) const {
        auto v = find(name);
        if (!v) return std::move(v).error();
        if (!(*v)->is_string()) return wrong(name, "a string");
        return (*v)->get<std::string>();
    }
    Result<std::uint16_t> u16(const char* name) const {
        auto v = find(name);
        if (!v) return std::move(v).error();
        if (!(*v)->is_number_unsigned() || (*v)->get<std::uint64_t>() > 65535)
            return wrong(name, "an integer from 0 to 65535");
        return static_cast<std::uint16_t>((*v)->get<std::uint64_t>());
    }
    Result<std::uint64_t> u64(const char* name) const {
        auto v = find(name);
        if (!v) return std::move(v).error();
        if (!(*v)->is_number_unsigned()) return wrong(name, "a non-negative integer");
        return (*v)->get<std::uint64_t>();
    }
    Result<bool> boolean(const char* name) const {
        auto v = find(name);
        if (!v) return std::move(v).error();
        if (!(*v)->is_boolean()) return wrong(name, "true or false");
        return (*v)->get<bool>();
    }
    Result<IntakeMode> mode(const char* name) const {
        auto v = string(name);
        if (!v) return std::move(v).error();
        if (*v == "ftp_mode") return IntakeMode::FtpMode;
        if (*v == "hot_folder_mode") return IntakeMode::HotFolderMode;
        return wrong(name, "\"ftp_mode\" or \"hot_folder_mode\"");
    }
    Result<ForwardTls> forward_tls(const char* name) const {
        auto v = string(name);
        if (!v) return std::move(v).error();
        if (auto mode = forward_tls_from_text(*v)) return *mode;
        return wrong(name, "\"off\", \"when_offered\" or \"required\"");
    }
    Result<FtpsMode> ftps_mode(const char* name) const {
        auto v = string(name);
        if (!v) return std::move(v).error();
        if (auto mode = ftps_mode_from_text(*v)) return *mode;
        return wrong(name, "\"off\", \"allowed\" or \"required\"");
    }

  private:
    Result<const json*> find(const char* name) const {
        if (!args_.is_object())
            return fail(fmt::format("command {}: arguments must be a JSON object", command_));
        auto it = args_.find(name);
        if (it == args_.end())
            return fail(fmt::format("command {}: missing argument \"{}\"", command_, name));
        return &*it;
    }
    Error wrong(const char* name, const char* expected) const {
        return fail(fmt::format("command {}: argument \"{}\" must be {}", command_, name, expected));
    }

    std::string_view command_;
    const json& args_;
};

#define NORVELLE_TRY_ARG(var, expr)                               \
    auto var##_result = (expr);                                   \
    if (!var##_result) co_return std::move(var##_result).error(); \
    auto var = std::move(*var##_result)

// ------------------------------------------------------------ shared steps

// The write-through shape: settings file first, AppState only after the save.
rt::Task<Status> write_settings(Core& core, std::vector<std::pair<std::string, nlohmann::json>> values) {
    co_return co_await core.blocking([&core, values = std::move(values)]() -> Status {
        auto store = core.open_settings();
        if (!store) return fail(msg::kStoreOpen + store.error().message);
        if (auto saved = (*store)->set_and_save(values); !saved)
            return fail(msg::kStoreSave + saved.error().message);
        return {};
    });
}

rt::Task<Status> write_setting(Core& core, std::string key, nlohmann::json value) {
    std::vector<std::pair<std::string, nlohmann::json>> values;
    values.emplace_back(std::move(key), std::move(value));
    co_return co_await write_settings(core, std::move(values));
}

rt::Task<Status> create_folder(Core& core, const std::string& folder) {
    co_return co_await core.blocking([folder]() -> Status {
        std::error_code ec;
        fs::create_directories(path_from_text(folder), ec);
        if (ec) return fail(msg::kFolderCreate + ec.message());
        return {};
    });
}

rt::Task<ServerStatus> current_status(Core& core) {
    auto guard = co_await core.state().lock.lock();
    co_return core.state().server_status;
}

// ------------------------------------------------------------ the commands

using Handler = std::function<rt::Task<CommandResult>(Core&, const Args&)>;

rt::Task<CommandResult> get_status(Core& core, const Args&) {
    auto& st = core.state();
    auto guard = co_await st.lock.lock();
    json out = json::object();
    out["server_status"] = to_text(st.server_status);
    out["dest_folder"] = st.dest_folder;
    out["port"] = st.port;
    // Read on every call: the address changes when the computer moves networks.
    const auto lan = platform::lan_lookup();
    out["local_ip"] = lan.local_ip;
    json addresses = json::array();
    for (const auto& a : lan.addresses)
        addresses.push_back({{"address", a.address}, {"interface", a.interface_name}});
    out["lan_addresses"] = std::move(addresses);
    out["ftp_username"] = st.ftp_username;
    out["auth_enabled"] = !st.ftp_username.empty() && !st.ftp_password.empty();
    out["ftps_mode"] = to_text(st.ftps_mode);
    out["certificate_fingerprint"] =
        st.certificate_fingerprint.empty() ? json(nullptr) : json(st.certificate_fingerprint);
    co_return out;
}

// The addresses alone, read again: the page asks every few seconds while the
// window is shown, so an address that appears later (Wi-Fi after start-up)
// replaces "no network" without a restart.
rt::Task<CommandResult> get_lan_addresses(Core&, const Args&) {
    const auto lan = platform::lan_lookup();
    json addresses = json::array();
    for (const auto& a : lan.addresses)
        addresses.push_back({{"address", a.address}, {"interface", a.interface_name}});
    co_return json{{"local_ip", lan.local_ip}, {"lan_addresses", std::move(addresses)}};
}

// The cameras connected now, for a page that loads while they are.
rt::Task<CommandResult> get_cameras(Core& core, const Args&) {
    auto cameras = co_await camera_watch(core);
    co_return json(cameras->snapshot());
}

// The destination and the hot folder: created with their parents, then saved.
rt::Task<CommandResult> set_folder(Core& core, const Args& args, const char* key,
                                   std::string AppState::*field) {
    NORVELLE_TRY_ARG(folder, args.string("folder"));
    if (auto made = co_await create_folder(core, folder); !made) co_return std::move(made).error();
    if (auto saved = co_await write_setting(core, key, folder); !saved) co_return std::move(saved).error();
    auto guard = co_await core.state().lock.lock();
    core.state().*field = folder;
    co_return json(nullptr);
}

// A destination that would serve a whole disk or the home folder is refused
// before anything is made or saved.
rt::Task<CommandResult> set_dest_folder(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(folder, args.string("folder"));
    auto refused = co_await core.blocking([folder] { return destination_refusal(folder); });
    if (!refused.empty()) co_return fail(std::move(refused));
    co_return co_await set_folder(core, args, "dest_folder", &AppState::dest_folder);
}

rt::Task<CommandResult> set_hot_folder(Core& core, const Args& args) {
    co_return co_await set_folder(core, args, "hot_folder", &AppState::hot_folder);
}

rt::Task<CommandResult> set_port(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(port, args.u16("port"));
    if (port < 1024) co_return fail(msg::kPortTooLow);
    if (co_await current_status(core) == ServerStatus::Running) co_return fail(msg::kPortWhileRunning);
    if (auto saved = co_await write_setting(core, "port", port); !saved) co_return std::move(saved).error();
    auto guard = co_await core.state().lock.lock();
    core.state().port = port;
    co_return json(nullptr);
}

rt::Task<CommandResult> set_ftps_mode(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(mode, args.ftps_mode("mode"));
    if (co_await current_status(core) == ServerStatus::Running) co_return fail(msg::kFtpsWhileRunning);
    if (auto saved = co_await write_setting(core, "ftps_mode", std::string(to_text(mode))); !saved)
        co_return std::move(saved).error();
    auto guard = co_await core.state().lock.lock();
    core.state().ftps_mode = mode;
    co_return json(nullptr);
}

// A new root and server certificates for the receive service; cameras that
// imported or trusted the old root must take the new one.
rt::Task<CommandResult> renew_certificate(Core& core, const Args&) {
    auto renewed = co_await renew_service_certificates(core);
    if (!renewed) co_return std::move(renewed).error();
    co_return json{{"fingerprint", *renewed}};
}

// The root certificate onto a memory card (or any folder the user picked),
// for cameras that verify the service by a root they import. The folder must
// exist and be a folder itself, not a link to one: nothing is written
// through a link. The answer names the folder and the files, so the page can
// say where they are.
rt::Task<CommandResult> save_root_certificate_command(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(folder, args.string("folder"));
    const fs::path card = path_from_text(folder);
    const auto type = co_await core.blocking([card] { return platform::entry_type(card); });
    if (type == platform::EntryType::Link) co_return fail(fmt::format(msg::kCardFolderLink, folder));
    if (type != platform::EntryType::Folder) co_return fail(fmt::format(msg::kCardFolderMissing, folder));
    auto saved = co_await save_service_root(core, card);
    if (!saved) co_return fail(fmt::format(msg::kRootSaveFailed, saved.error().message));
    json out = {{"folder", path_to_text(card)}, {"files", *saved}};
    auto guard = co_await core.state().lock.lock();
    out["fingerprint"] = core.state().certificate_fingerprint;
    co_return out;
}

// A camera could never log in with a name or password longer than the
// receive service reads, so such credentials are refused before they are kept.
Status check_login_lengths(std::string_view username, std::string_view password) {
    static_assert(ftpd::limits::kUserName == ftpd::limits::kPassword);
    if (username.size() > ftpd::limits::kUserName || password.size() > ftpd::limits::kPassword)
        return fail(
            fmt::format(msg::kCredentialsTooLong, ftpd::limits::kUserName, ftpd::limits::kUserName / 3));
    return {};
}

rt::Task<CommandResult> set_credentials(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(username, args.string("username"));
    NORVELLE_TRY_ARG(password, args.string("password"));
    if (auto fits = check_login_lengths(username, password); !fits) co_return std::move(fits).error();
    if (co_await current_status(core) == ServerStatus::Running) co_return fail(msg::kCredentialsWhileRunning);
    if (auto saved = co_await write_setting(core, "ftp_username", username); !saved)
        co_return std::move(saved).error();
    auto guard = co_await core.state().lock.lock();
    core.state().ftp_username = std::move(username);
    core.state().ftp_password = std::move(password);
    core.state().ftp_password_unread = false;
    co_return json(nullptr);
}

rt::Task<CommandResult> save_password(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(password, args.string("password"));
    if (auto fits = check_login_lengths("", password); !fits) co_return std::move(fits).error();
    auto stored = co_await core.blocking(
        [&core, password] { return store_password(core.credentials(), kFtpPasswordUser, password); });
    if (!stored) co_return fail(msg::kPasswordSave + stored.error().message);
    co_return json(nullptr);
}

rt::Task<CommandResult> load_password(Core& core, const Args&) {
    auto loaded = co_await core.blocking([&core] { return load_ftp_password(core.credentials()); });
    if (!loaded) co_return fail(msg::kPasswordLoad + loaded.error().message);
    co_return json(*loaded);
}

rt::Task<CommandResult> get_forward_settings(Core& core, const Args&) {
    auto& st = core.state();
    auto guard = co_await st.lock.lock();
    json out = json::object();
    out["forward_enabled"] = st.forward_enabled;
    out["forward_ip"] = st.forward_ip;
    out["forward_port"] = st.forward_port;
    out["forward_username"] = st.forward_username;
    out["mode"] = to_text(st.mode);
    out["hot_folder"] = st.hot_folder;
    out["forward_tls"] = to_text(st.forward_tls);
    out["forward_tls_fingerprint"] = forward_endpoint(st).pinned_fingerprint;
    co_return out;
}

rt::Task<CommandResult> set_forward_tls(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(mode, args.forward_tls("mode"));
    if (auto saved = co_await write_setting(core, "forward_tls", std::string(to_text(mode))); !saved)
        co_return std::move(saved).error();
    auto guard = co_await core.state().lock.lock();
    core.state().forward_tls = mode;
    co_return json(nullptr);
}

// The next FTPS connection to the station meets a certificate to confirm again.
rt::Task<CommandResult> forget_forward_certificate(Core& core, const Args&) {
    if (auto kept = co_await keep_station_certificate(core, "", ""); !kept)
        co_return fail(msg::kStoreSave + kept.error().message);
    co_return json(nullptr);
}

rt::Task<CommandResult> set_forward_settings(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(ip, args.string("ip"));
    NORVELLE_TRY_ARG(port, args.u16("port"));
    NORVELLE_TRY_ARG(username, args.string("username"));
    NORVELLE_TRY_ARG(enabled, args.boolean("enabled"));
    std::vector<std::pair<std::string, nlohmann::json>> values;
    values.emplace_back("forward_ip", ip);
    values.emplace_back("forward_port", port);
    values.emplace_back("forward_username", username);
    values.emplace_back("forward_enabled", enabled);
    if (auto saved = co_await write_settings(core, std::move(values)); !saved)
        co_return std::move(saved).error();
    auto& st = core.state();
    auto guard = co_await st.lock.lock();
    st.forward_ip = std::move(ip);
    st.forward_port = port;
    st.forward_username = std::move(username);
    st.forward_enabled = enabled;
    core.run_summary().set_forward_enabled(enabled);
    co_return json(nullptr);
}

rt::Task<CommandResult> set_forward_password(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(password, args.string("password"));
    auto stored = co_await core.blocking(
        [&core, password] { return store_password(core.credentials(), kForwardPasswordUser, password); });
    if (!stored) co_return fail(msg::kForwardPasswordSave + stored.error().message);
    auto guard = co_await core.state().lock.lock();
    core.state().forward_password = std::move(password);
    co_return json(nullptr);
}

rt::Task<CommandResult> get_forward_password(Core& core, const Args&) {
    auto loaded = co_await core.blocking([&core] { return load_forward_password(core.credentials()); });
    if (!loaded) co_return fail(msg::kForwardPasswordLoad + loaded.error().message);
    co_return json(*loaded);
}

rt::Task<CommandResult> set_forward_enabled(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(enabled, args.boolean("enabled"));
    if (auto saved = co_await write_setting(core, "forward_enabled", enabled); !saved)
        co_return std::move(saved).error();
    auto guard = co_await core.state().lock.lock();
    core.state().forward_enabled = enabled;
    core.run_summary().set_forward_enabled(enabled);
    co_return json(nullptr);
}

rt::Task<CommandResult> set_mode(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(mode, args.mode("mode"));
    if (co_await current_status(core) != ServerStatus::Stopped) co_return fail(msg::kModeWhileActive);
    if (auto saved = co_await write_setting(core, "mode", std::string(to_text(mode))); !saved)
        co_return std::move(saved).error();
    auto guard = co_await core.state().lock.lock();
    core.state().mode = mode;
    co_return json(nullptr);
}

rt::Task<CommandResult> nothing_or_error(rt::Task<Status> operation) {
    auto done = co_await std::move(operation);
    if (!done) co_return std::move(done).error();
    co_return json(nullptr);
}

rt::Task<CommandResult> start_server_command(Core& core, const Args&) {
    co_return co_await nothing_or_error(start_server(core));
}

rt::Task<CommandResult> start_hot_folder_command(Core& core, const Args&) {
    co_return co_await nothing_or_error(start_hot_folder(core));
}

rt::Task<CommandResult> stop_service_command(Core& core, const Args&) {
    co_return co_await nothing_or_error(stop_service(core));
}

rt::Task<CommandResult> test_forward_connection_command(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(ip, args.string("ip"));
    NORVELLE_TRY_ARG(port, args.u16("port"));
    NORVELLE_TRY_ARG(username, args.string("username"));
    NORVELLE_TRY_ARG(password, args.string("password"));
    ForwardEndpoint endpoint{std::move(ip), port, std::move(username), std::move(password)};
    {
        auto guard = co_await core.state().lock.lock();
        endpoint.tls = core.state().forward_tls;
        endpoint.pinned_fingerprint = pinned_fingerprint(core.state(), endpoint);
    }
    auto tested =
        co_await test_forward_connection(core.runtime().executor(), core.runtime().blocking_pool(), endpoint);
    // A certificate nobody has confirmed is not trusted here: the page shows
    // it, and trust_forward_certificate takes this one and no other.
    {
        const bool offered = tested && tested->unconfirmed;
        auto guard = co_await core.state().lock.lock();
        core.state().forward_tls_offered_station = offered ? station_key(endpoint) : "";
        core.state().forward_tls_offered_fingerprint = offered ? tested->fingerprint : "";
    }
    if (!tested) co_return std::move(tested).error();
    co_return json{{"tls", tested->tls},
                   {"fingerprint", tested->tls ? json(tested->fingerprint) : json(nullptr)},
                   {"unconfirmed", tested->unconfirmed}};
}

// The user compared the certificate the connection test showed with the
// station's own and trusts it: from now on the forwarding talks to this
// station over TLS with this certificate only.
rt::Task<CommandResult> trust_forward_certificate(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(ip, args.string("ip"));
    NORVELLE_TRY_ARG(port, args.u16("port"));
    NORVELLE_TRY_ARG(fingerprint, args.string("fingerprint"));
    const std::string station = station_key(ForwardEndpoint{ip, port});
    {
        auto guard = co_await core.state().lock.lock();
        auto& st = core.state();
        if (st.forward_tls_offered_fingerprint.empty() || st.forward_tls_offered_station != station ||
            st.forward_tls_offered_fingerprint != fingerprint)
            co_return fail(msg::kNotOffered);
        st.forward_tls_offered_station.clear();
        st.forward_tls_offered_fingerprint.clear();
    }
    if (auto kept = co_await keep_station_certificate(core, station, fingerprint); !kept)
        co_return fail(msg::kStoreSave + kept.error().message);
    co_return json{{"fingerprint", fingerprint}};
}

rt::Task<CommandResult> retry_forward_now_command(Core& core, const Args&) {
    co_return co_await nothing_or_error(retry_forward_now(core));
}

// The counts of the current run (the page asks at load; run-summary-changed follows them).
rt::Task<CommandResult> get_run_summary(Core& core, const Args&) {
    co_return to_json(core.run_summary().summary().counts());
}

rt::Task<CommandResult> clear_logs(Core& core, const Args&) {
    auto guard = co_await core.state().lock.lock();
    core.state().transfer_logs.clear();
    co_return json(nullptr);
}

rt::Task<CommandResult> clear_forward_logs(Core& core, const Args&) {
    auto guard = co_await core.state().lock.lock();
    core.state().forward_logs.clear();
    co_return json(nullptr);
}

rt::Task<CommandResult> hide_window(Core& core, const Args&) {
    core.host().hide_window();
    co_return json(nullptr);
}

// The log's folder, made when missing, shown in the file manager where the host
// has one, but only while it is a folder of the data folder and no link. The
// answer names the folder either way, so the page can show where it is.
rt::Task<CommandResult> open_log_folder(Core& core, const Args&) {
    auto folder = log_folder();
    if (!folder) co_return std::move(folder).error();
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) co_return fail(fmt::format(msg::kLogFolderUnavailable, ec.message()));
    const auto check =
        co_await core.blocking([&folder] { return platform::folder_below(folder->parent_path(), *folder); });
    if (check != platform::FolderCheck::Folder)
        co_return fail(fmt::format(msg::kLogFolderNotFolder, path_to_text(*folder)));
    const bool opened = core.host().open_folder(*folder);
    co_return json{{"folder", path_to_text(*folder)}, {"opened", opened}};
}

// A thumbnail for a host without the program's own scheme: its JPEG as base64.
rt::Task<CommandResult> get_thumbnail(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(id, args.u64("thumbnail_id"));
    const ThumbnailRef thumbnail = core.thumbnails().find(id);
    if (!thumbnail) co_return fail(msg::kPictureGone);
    const auto jpeg = thumbnail->jpeg();
    if (!jpeg) co_return fail(msg::kNoThumbnail);
    co_return json{{"thumbnail_id", id}, {"jpeg_base64", base64(*jpeg)}};
}

// Why a picture's folder is not shown; empty when it may be.
std::string folder_refusal(platform::FolderCheck check, const std::string& folder) {
    switch (check) {
        case platform::FolderCheck::Folder:
            return {};
        case platform::FolderCheck::Missing:
            return fmt::format(msg::kPictureFolderGone, folder);
        case platform::FolderCheck::Link:
            return fmt::format(msg::kPictureFolderLink, folder);
        case platform::FolderCheck::NotFolder:
            return fmt::format(msg::kPictureFolderNotFolder, folder);
        case platform::FolderCheck::Outside:
            return fmt::format(msg::kPictureFolderOutside, folder);
        case platform::FolderCheck::Other:
            break;
    }
    return fmt::format(msg::kPictureFolderUnchecked, folder);
}

// The folder of a picture the logs show, in the file manager. The page names
// the picture by its thumbnail, never by a path: it can open only folders
// that held a received picture. A camera may have replaced that folder since
// by a file of the same name (a program, on Windows) or a link, so at the
// click it must still be a folder, reached from the folder the picture was
// received below through folders alone; otherwise nothing is opened.
rt::Task<CommandResult> open_picture_folder(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(id, args.u64("thumbnail_id"));
    const ThumbnailRef thumbnail = core.thumbnails().find(id);
    if (!thumbnail) co_return fail(msg::kPictureGone);
    const fs::path folder = thumbnail->picture().parent_path();
    const auto check =
        co_await core.blocking([&] { return platform::folder_below(thumbnail->root(), folder); });
    if (auto refused = folder_refusal(check, path_to_text(folder)); !refused.empty())
        co_return fail(std::move(refused));
    const bool opened = core.host().show_picture(thumbnail->picture());
    co_return json{{"folder", path_to_text(folder)}, {"opened", opened}};
}

// The pictures still to be sent, which a quit would leave waiting.
rt::Task<CommandResult> count_unsent_command(Core& core, const Args&) {
    auto count = co_await count_unsent(core);
    if (!count) co_return std::move(count).error();
    co_return json{{"unsent_count", *count}};
}

// What the page says and does once it has loaded: the pictures an earlier run
// left unsent (null when the history cannot be read), whether an intake ran
// when the program last ended, the start-up switch, and whether to start the
// chosen intake now (only at the first asking, and only while none runs).
rt::Task<CommandResult> get_launch_state(Core& core, const Args&) {
    auto count = co_await count_unsent(core);
    if (!count) log::get(log::kCommands)->warn("unsent pictures not counted: {}", count.error().message);
    auto& st = core.state();
    auto guard = co_await st.lock.lock();
    const bool idle = st.intake_idle();
    const bool start_now = st.start_at_launch && !st.launch_answered && idle;
    st.launch_answered = true;
    co_return json{{"unsent_count", count ? json(*count) : json(nullptr)},
                   {"resume_offered", st.resume_offered && idle},
                   {"start_at_launch", st.start_at_launch},
                   {"start_now", start_now}};
}

rt::Task<CommandResult> set_start_at_launch(Core& core, const Args& args) {
    NORVELLE_TRY_ARG(enabled, args.boolean("enabled"));
    if (auto saved = co_await write_setting(core, kStartAtLaunchKey, enabled); !saved)
        co_return std::move(saved).error();
    auto guard = co_await core.state().lock.lock();
    core.state().start_at_launch = enabled;
    co_return json(nullptr);
}

rt::Task<CommandResult> quit_app(Core& core, const Args&) {
    core.host().quit(0);
}

const std::map<std::string, Handler, std::less<>>& table() {
    static const std::map<std::string, Handler, std::less<>> commands = {
        {"get_status", get_status},
        {"get_lan_addresses", get_lan_addresses},
        {"get_cameras", get_cameras},
        {"start_server", start_server_command},
        {"stop_server", stop_service_command},
        {"start_hot_folder", start_hot_folder_command},
        {"stop_hot_folder", stop_service_command},
        {"test_forward_connection", test_forward_connection_command},
        {"retry_forward_now", retry_forward_now_command},
        {"get_run_summary", get_run_summary},
        {"set_dest_folder", set_dest_folder},
        {"clear_logs", clear_logs},
        {"set_port", set_port},
        {"set_ftps_mode", set_ftps_mode},
        {"renew_certificate", renew_certificate},
        {"save_root_certificate", save_root_certificate_command},
        {"set_credentials", set_credentials},
        {"save_password", save_password},
        {"load_password", load_password},
        {"get_forward_settings", get_forward_settings},
        {"set_forward_settings", set_forward_settings},
        {"set_forward_password", set_forward_password},
        {"get_forward_password", get_forward_password},
        {"set_forward_enabled", set_forward_enabled},
        {"set_forward_tls", set_forward_tls},
        {"forget_forward_certificate", forget_forward_certificate},
        {"trust_forward_certificate", trust_forward_certificate},
        {"set_mode", set_mode},
        {"set_hot_folder", set_hot_folder},
        {"clear_forward_logs", clear_forward_logs},
        {"hide_window", hide_window},
        {"quit_app", quit_app},
        {"count_unsent", count_unsent_command},
        {"get_launch_state", get_launch_state},
        {"set_start_at_launch", set_start_at_launch},
        {"open_log_folder", open_log_folder},
        {"get_thumbnail", get_thumbnail},
        {"open_picture_folder", open_picture_folder},
    };
    return commands;
}

}  // namespace

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const auto& [name, handler] : table()) names.push_back(name);
    return names;
}

rt::Task<CommandResult> run_command(Core& core, std::string name, json args) {
    const auto& commands = table();
    auto it = commands.find(name);
    if (it == commands.end()) co_return fail(fmt::format("unknown command \"{}\"", name));
    const Args reader(name, args);
    // The name only: arguments may hold a password.
    log::get(log::kCommands)->debug("command {}", name);
    auto result = co_await it->second(core, reader);
    if (!result) log::get(log::kCommands)->debug("command {} refused: {}", name, result.error().message);
    co_return result;
}

std::string failure_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "command failed";
}

}  // namespace norvelle
