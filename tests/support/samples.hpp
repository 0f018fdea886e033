#pragma once
// Where the shared camera samples are: NORVELLE_SAMPLES, or the shared folder
// beside the checkout.
#include <cstdlib>
#include <filesystem>

namespace norvelle::test {

inline std::filesystem::path samples_dir() {
    if (const char* s = std::getenv("NORVELLE_SAMPLES")) return s;
    return std::filesystem::path(NORVELLE_SOURCE_DIR_DEFAULT).parent_path() / "shared" / "samples";
}

}  // namespace norvelle::test
