#pragma once
// Folders the operating system knows for the current user.
#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace norvelle::platform {

// The user's Pictures folder as the system names it, when that folder exists.
std::optional<std::filesystem::path> pictures_folder();
// The user's home (profile) folder, when it exists.
std::optional<std::filesystem::path> home_folder();
// The per-user data folder programs keep their files in ($XDG_DATA_HOME, %APPDATA%).
Result<std::filesystem::path> user_data_folder();

}  // namespace norvelle::platform
