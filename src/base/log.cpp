#include "base/log.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <mutex>

namespace norvelle::log {
namespace {

struct Config {
    std::once_flag once;
    std::mutex mutex;
    spdlog::sink_ptr sink;
};

Config& config() {
    static Config c;
    return c;
}

void configure(Sink sink) {
    auto& c = config();
    std::call_once(c.once, [&] {
        if (sink == Sink::Stderr)
            c.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        else
            c.sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        spdlog::set_level(spdlog::level::info);
        if (const char* filter = std::getenv(kFilterVariable)) spdlog::cfg::helpers::load_levels(filter);
    });
}

}  // namespace

void init(Sink sink) {
    configure(sink);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    configure(Sink::Stdout);
    auto& c = config();
    std::lock_guard lock(c.mutex);
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, c.sink);
    // Registering applies the level the environment filter gave this name.
    spdlog::initialize_logger(logger);
    return logger;
}

}  // namespace norvelle::log
