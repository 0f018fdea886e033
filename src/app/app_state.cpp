#include "app/app_state.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "app/settings_store.hpp"
#include "base/text.hpp"
#include "platform/credential_store.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"

namespace norvelle {
namespace fs = std::filesystem;

std::string_view to_text(ServerStatus status) {
    switch (status) {
        case ServerStatus::Running:
            return "running";
        case ServerStatus::Stopped:
            return "stopped";
        case ServerStatus::Error:
            return "error";
    }
    return "error";
}

std::string_view to_text(IntakeMode mode) {
    return mode == IntakeMode::HotFolderMode ? "hot_folder_mode" : "ftp_mode";
}

IntakeMode intake_mode_from_text(std::string_view text) {
    return text == "hot_folder_mode" ? IntakeMode::HotFolderMode : IntakeMode::FtpMode;
}

std::string_view to_text(FtpsMode mode) {
    switch (mode) {
        case FtpsMode::Allowed:
            return "allowed";
        case FtpsMode::Required:
            return "required";
        case FtpsMode::Off:
            break;
    }
    return "off";
}

std::optional<FtpsMode> ftps_mode_from_text(std::string_view text) {
    if (text == "off") return FtpsMode::Off;
    if (text == "allowed") return FtpsMode::Allowed;
    if (text == "required") return FtpsMode::Required;
    return std::nullopt;
}

std::string default_destination_folder() {
    if (auto pictures = platform::pictures_folder()) return path_to_text(*pictures / kDefaultFolderName);
    if (auto home = platform::home_folder()) return path_to_text(*home / "Pictures" / kDefaultFolderName);
    return ".";
}

std::string destination_refusal(const std::string& folder) {
    std::error_code ec;
    const fs::path given = path_from_text(folder);
    fs::path real = fs::weakly_canonical(given, ec);
    if (ec) real = given.lexically_normal();
    if (real.has_root_path() && real == real.root_path()) return fmt::format(kDestinationIsRoot, folder);
    if (platform::is_volume_root(real)) return fmt::format(kDestinationIsRoot, folder);
    if (auto home = platform::home_folder()) {
        const fs::path home_real = fs::weakly_canonical(*home, ec);
        if (!ec && fs::equivalent(real, home_real, ec) && !ec) return fmt::format(kDestinationIsHome, folder);
    }
    return {};
}

namespace {

template <class Entry>
void push_bounded_impl(std::deque<Entry>& logs, Entry entry) {
    logs.push_back(std::move(entry));
    while (logs.size() > kMaxLogEntries) logs.pop_front();
}

void read_string(SettingsStore& s, const char* key, std::string& field) {
    auto v = s.get(key);
    if (v && v->is_string()) field = v->get<std::string>();
}

void read_port(SettingsStore& s, const char* key, std::uint16_t& field) {
    auto v = s.get(key);
    if (v && v->is_number_unsigned() && v->get<std::uint64_t>() < 65536)
        field = static_cast<std::uint16_t>(v->get<std::uint64_t>());
}

}  // namespace

std::string pinned_fingerprint(const AppState& state, const ForwardEndpoint& endpoint) {
    return state.forward_tls_station == station_key(endpoint) ? state.forward_tls_fingerprint : std::string();
}

ForwardEndpoint forward_endpoint(const AppState& state) {
    ForwardEndpoint e{state.forward_ip, state.forward_port, state.forward_username, state.forward_password};
    e.tls = state.forward_tls;
    e.pinned_fingerprint = pinned_fingerprint(state, e);
    return e;
}

void push_bounded(std::deque<TransferLogEntry>& logs, TransferLogEntry entry) {
    push_bounded_impl(logs, std::move(entry));
}
void push_bounded(std::deque<ForwardLogEntry>& logs, ForwardLogEntry entry) {
    push_bounded_impl(logs, std::move(entry));
}

std::unique_ptr<AppState> load_app_state(SettingsStore* settings, CredentialStore* credentials) {
    auto state = std::make_unique<AppState>();
    state->dest_folder = default_destination_folder();
    state->hot_folder = state->dest_folder;

    if (settings) {
        auto& s = *settings;
        read_string(s, "dest_folder", state->dest_folder);
        read_port(s, "port", state->port);
        read_string(s, "ftp_username", state->ftp_username);
        if (auto v = s.get("ftps_mode"); v && v->is_string())
            state->ftps_mode = ftps_mode_from_text(v->get<std::string>()).value_or(FtpsMode::Off);
        read_string(s, "forward_ip", state->forward_ip);
        read_port(s, "forward_port", state->forward_port);
        read_string(s, "forward_username", state->forward_username);
        if (auto v = s.get("forward_enabled"); v && v->is_boolean()) state->forward_enabled = v->get<bool>();
        if (auto v = s.get("forward_tls"); v && v->is_string())
            state->forward_tls = forward_tls_from_text(v->get<std::string>()).value_or(ForwardTls::Off);
        read_string(s, "forward_tls_station", state->forward_tls_station);
        read_string(s, "forward_tls_fingerprint", state->forward_tls_fingerprint);
        read_string(s, "hot_folder", state->hot_folder);
        if (auto v = s.get("mode"); v && v->is_string())
            state->mode = intake_mode_from_text(v->get<std::string>());
        // Both are absent from files of earlier versions: off.
        if (auto v = s.get(kStartAtLaunchKey); v && v->is_boolean()) state->start_at_launch = v->get<bool>();
        if (auto v = s.get(kIntakeRunningKey); v && v->is_boolean()) state->resume_offered = v->get<bool>();
    }
    if (credentials) {
        if (auto p = load_ftp_password(*credentials))
            state->ftp_password = std::move(*p);
        else
            state->ftp_password_unread = true;
        if (auto p = load_forward_password(*credentials)) state->forward_password = std::move(*p);
    }
    return state;
}

}  // namespace norvelle
