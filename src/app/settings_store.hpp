#pragma once
// The key-value store behind settings.json: one JSON object held in memory,
// written whole on save. Saving goes through a temporary file, a flush to the
// device and a rename, so a crash leaves the old or the new file. A failed save
// puts the store back to what the file holds, so a refused change never reaches
// the file with a later save of another setting.
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace norvelle {

inline constexpr const char* kSettingsFileName = "settings.json";

class SettingsStore {
  public:
    // Reads the file when it exists (a missing file is an empty store). Fails
    // with the store's text when the file cannot be read or is not a JSON object.
    static Result<std::shared_ptr<SettingsStore>> open(std::filesystem::path file);

    std::optional<nlohmann::json> get(const std::string& key) const;
    void set(const std::string& key, nlohmann::json value);
    Status save();

    // set for each pair, then save, as one step: no other change can slip in
    // between, and on failure the store keeps what the file holds.
    Status set_and_save(const std::vector<std::pair<std::string, nlohmann::json>>& values);

    const std::filesystem::path& file() const { return file_; }

  private:
    explicit SettingsStore(std::filesystem::path file, nlohmann::json content);
    Status save_locked();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    nlohmann::json current_;
    nlohmann::json saved_;  // what the file holds
};

}  // namespace norvelle
