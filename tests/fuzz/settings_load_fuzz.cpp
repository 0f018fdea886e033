// The settings file as found on disk: any bytes either open as a store or are
// refused with a message, and whatever opens loads into a state whose values
// obey the start-up rules (a port is 1-65535, the mode is one of two).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/app_state.hpp"
#include "app/settings_store.hpp"
#include "base/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path file = [] {
        spdlog::set_level(spdlog::level::off);
        auto dir = std::filesystem::temp_directory_path() / ("settings-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir / "settings.json";
    }();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto store = norvelle::SettingsStore::open(file);
    if (!store) {
        if (store.error().message.empty()) std::abort();
        return 0;
    }
    auto state = norvelle::load_app_state(store->get(), nullptr);
    if (state->port == 0 || state->forward_port == 0) std::abort();
    return 0;
}
