#pragma once
// Logging facade: one named logger per module target, all writing to the same
// sinks: standard output (or error), and once a host has its data folder, a
// rotating file there. The filter comes from the NORVELLE_LOG environment
// variable, for example NORVELLE_LOG=info or NORVELLE_LOG=warn,tamsolin_lib::ftp_server=debug
#include <spdlog/spdlog.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/append_file.hpp"
#include "base/result.hpp"

namespace norvelle::log {

inline constexpr std::string_view kLib = "tamsolin_lib";
inline constexpr std::string_view kFtpServer = "tamsolin_lib::ftp_server";
inline constexpr std::string_view kFtpStorage = "tamsolin_lib::ftp_storage";
inline constexpr std::string_view kFtpClient = "tamsolin_lib::ftp_client";
inline constexpr std::string_view kForwarder = "tamsolin_lib::forwarder";
inline constexpr std::string_view kCommands = "tamsolin_lib::commands";
inline constexpr std::string_view kTransferHistory = "tamsolin_lib::transfer_history";
inline constexpr std::string_view kJpegExtractor = "tamsolin_lib::jpeg_extractor";
inline constexpr std::string_view kJpegMetadata = "tamsolin_lib::jpeg_extractor::metadata";
inline constexpr std::string_view kHotFolder = "tamsolin_lib::hot_folder";
inline constexpr std::string_view kServiceControl = "tamsolin_lib::service_control";
inline constexpr std::string_view kFtpd = "tamsolin_lib::ftpd";

enum class Sink { Stdout, Stderr };

inline constexpr const char* kFilterVariable = "NORVELLE_LOG";

// Chooses the sink and applies the environment filter. Call once at start-up,
// before any logger is used; later calls change nothing. Without a call,
// loggers write to standard output at level info.
void init(Sink sink);

// Also writes every line to `file` from now on, flushed line by line so a crash
// keeps what led to it. When the file would pass `max_bytes` it becomes
// name.1.ext, the one before name.2.ext and so on; `keep` files at most
// (norvelle.log, norvelle.1.log, norvelle.2.log for 3). The folder is made when
// missing. `out` opens the file (platform's make_append_file): never through a
// link, and nothing but a regular file. An error when the file cannot be
// opened; logging goes on without it, and a file refused later (a link put in
// its place) is said once on standard error.
inline constexpr std::uint64_t kFileBytes = 5 * 1024 * 1024;
inline constexpr int kFilesKept = 3;
Status add_file(const std::filesystem::path& file, std::unique_ptr<AppendFile> out,
                std::uint64_t max_bytes = kFileBytes, int keep = kFilesKept);

// The logger for a target; created on first use with the configured sink and level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace norvelle::log
