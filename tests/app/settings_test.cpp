// The settings file and the start-up load: what is accepted, what falls back
// to the default, and that a refused save never reaches the file later.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app_state.hpp"
#include "app/settings_store.hpp"
#include "platform/credential_store.hpp"
#include "support/temp_dir.hpp"

using namespace norvelle;
using namespace norvelle::test;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Points HOME and XDG_CONFIG_HOME at test folders for the length of a test.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class FakeCredentials final : public CredentialStore {
  public:
    std::map<std::string, std::string, std::less<>> entries;
    bool broken = false;
    Result<std::string> read(std::string_view user) override {
        if (broken) return fail("no secret service");
        auto it = entries.find(user);
        return it == entries.end() ? std::string() : it->second;
    }
    Status write(std::string_view user, std::string_view secret) override {
        entries[std::string(user)] = secret;
        return {};
    }
    Status remove(std::string_view user) override {
        if (auto it = entries.find(user); it != entries.end()) entries.erase(it);
        return {};
    }
};

std::unique_ptr<AppState> load_from(const TempDir& dir, const std::string& settings_json,
                                    CredentialStore* credentials = nullptr) {
    write_file(dir / "settings.json", settings_json);
    auto store = SettingsStore::open(dir / "settings.json");
    EXPECT_TRUE(store);
    return load_app_state(store ? store->get() : nullptr, credentials);
}

}  // namespace

TEST(SettingsStore, MissingFileIsEmptyAndTheFirstSaveWritesOnlyItsKeys) {
    TempDir dir;
    auto store = SettingsStore::open(dir / "sub" / "settings.json");
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->get("port"));
    ASSERT_TRUE((*store)->set_and_save({{"port", 2122}}));
    EXPECT_EQ(json::parse(read_file(dir / "sub" / "settings.json")), json({{"port", 2122}}));
    auto again = SettingsStore::open(dir / "sub" / "settings.json");
    EXPECT_EQ(*(*again)->get("port"), 2122);
}

TEST(SettingsStore, RefusedChangeNeverReachesTheFileWithALaterSave) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    auto store = *SettingsStore::open(file);
    ASSERT_TRUE(store->set_and_save({{"port", 2122}}));
    // A folder where the file should be replaced makes the save fail.
    fs::remove(file);
    fs::create_directories(file / "blocker");
    auto refused = store->set_and_save({{"ftp_username", "mallory"}});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(store->get("ftp_username"));
    fs::remove_all(file);
    ASSERT_TRUE(store->set_and_save({{"forward_ip", "10.0.0.9"}}));
    EXPECT_EQ(json::parse(read_file(file)), json({{"port", 2122}, {"forward_ip", "10.0.0.9"}}));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "settings.json") << "left behind: " << entry.path();
}

TEST(SettingsStore, UnreadableFileFailsToOpen) {
    TempDir dir;
    for (const char* content : {"{not json", "[1,2]", "\"text\""}) {
        write_file(dir / "settings.json", content);
        EXPECT_FALSE(SettingsStore::open(dir / "settings.json")) << content;
    }
}

TEST(StartupLoad, AcceptsOnlyValuesOfTheRightTypeAndRange) {
    TempDir dir;
    struct Case {
        const char* settings;
        std::uint16_t port;
        IntakeMode mode;
        bool forward_enabled;
    } cases[] = {
        {R"({"port": 2122})", 2122, IntakeMode::FtpMode, false},
        {R"({"port": 70000})", 2121, IntakeMode::FtpMode, false},
        {R"({"port": -5})", 2121, IntakeMode::FtpMode, false},
        {R"({"port": 2121.5})", 2121, IntakeMode::FtpMode, false},
        {R"({"port": "2122"})", 2121, IntakeMode::FtpMode, false},
        {R"({"port": 0})", 0, IntakeMode::FtpMode, false},
        {R"({"port": 65535})", 65535, IntakeMode::FtpMode, false},
        {R"({"mode": "hot_folder_mode"})", 2121, IntakeMode::HotFolderMode, false},
        {R"({"mode": "HOT_FOLDER_MODE"})", 2121, IntakeMode::FtpMode, false},
        {R"({"mode": 1})", 2121, IntakeMode::FtpMode, false},
        {R"({"forward_enabled": true})", 2121, IntakeMode::FtpMode, true},
        {R"({"forward_enabled": "true"})", 2121, IntakeMode::FtpMode, false},
        {R"({"forward_enabled": 1})", 2121, IntakeMode::FtpMode, false},
    };
    for (const auto& c : cases) {
        auto state = load_from(dir, c.settings);
        EXPECT_EQ(state->port, c.port) << c.settings;
        EXPECT_EQ(state->mode, c.mode) << c.settings;
        EXPECT_EQ(state->forward_enabled, c.forward_enabled) << c.settings;
    }
}

TEST(StartupLoad, ReadsEveryKeyAndBothPasswords) {
    TempDir dir;
    FakeCredentials creds;
    creds.entries = {{"ftp_password", "pw1"}, {"forward_password", "pw2"}};
    auto state = load_from(dir, R"({"dest_folder": "/d", "port": 3000, "ftp_username": "cam",
        "forward_ip": "192.0.2.7", "forward_port": 21, "forward_username": "viewer",
        "forward_enabled": true, "hot_folder": "/h", "mode": "hot_folder_mode", "unknown": 1})",
                           &creds);
    EXPECT_EQ(state->dest_folder, "/d");
    EXPECT_EQ(state->port, 3000);
    EXPECT_EQ(state->ftp_username, "cam");
    EXPECT_EQ(state->ftp_password, "pw1");
    EXPECT_EQ(state->forward_ip, "192.0.2.7");
    EXPECT_EQ(state->forward_port, 21);
    EXPECT_EQ(state->forward_username, "viewer");
    EXPECT_EQ(state->forward_password, "pw2");
    EXPECT_TRUE(state->forward_enabled);
    EXPECT_EQ(state->hot_folder, "/h");
    EXPECT_EQ(state->mode, IntakeMode::HotFolderMode);
    EXPECT_EQ(state->server_status, ServerStatus::Stopped);

    creds.broken = true;  // an unreadable credential store leaves the passwords empty
    auto quiet = load_from(dir, "{}", &creds);
    EXPECT_EQ(quiet->ftp_password, "");
    EXPECT_EQ(quiet->forward_password, "");
}

TEST(StartupLoad, DefaultDestinationFolderFallsBackStepByStep) {
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path config = dir / "config";
    fs::create_directories(home);
    ScopedEnv h("HOME", home.string());
    ScopedEnv c("XDG_CONFIG_HOME", config.string());

    // A folder of the program's own in Pictures, never Pictures itself. No
    // user-dirs file: home joined with Pictures, whether it exists or not.
    EXPECT_EQ(default_destination_folder(), (home / "Pictures" / "Norvelle").string());

    // The Pictures folder the user configured, once it exists.
    write_file(config / "user-dirs.dirs",
               "# written by xdg-user-dirs-update\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    EXPECT_EQ(default_destination_folder(), (home / "Pictures" / "Norvelle").string());
    fs::create_directories(home / "Bilder");
    EXPECT_EQ(default_destination_folder(), (home / "Bilder" / "Norvelle").string());

    auto state = load_app_state(nullptr, nullptr);
    EXPECT_EQ(state->dest_folder, (home / "Bilder" / "Norvelle").string());
    EXPECT_EQ(state->hot_folder, state->dest_folder);

    ScopedEnv gone("HOME", (dir / "nowhere").string());
    EXPECT_EQ(default_destination_folder(), ".");
}

TEST(Logs, KeepTheNewestFiveHundred) {
    AppState state;
    for (int i = 0; i < 600; ++i)
        push_bounded(state.transfer_logs, TransferLogEntry{++state.next_transfer_log_id});
    ASSERT_EQ(state.transfer_logs.size(), 500u);
    EXPECT_EQ(state.transfer_logs.front().id, 101u);
    EXPECT_EQ(state.transfer_logs.back().id, 600u);
}
