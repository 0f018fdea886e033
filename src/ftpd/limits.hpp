#pragma once
// Every limit the engine puts on what a peer sends, named once.
#include <cstddef>
#include <cstdint>

namespace norvelle::ftpd::limits {

// A command line longer than this (including its end of line) ends the session
// without being buffered any further.
inline constexpr std::size_t kCommandLine = 4096;
inline constexpr std::size_t kUserName = 128;
inline constexpr std::size_t kPassword = 128;
// Longest FTP path after resolution against the current directory.
inline constexpr std::size_t kPath = 4096;
// Active-mode data connections go only to unprivileged ports.
inline constexpr std::uint16_t kLowestActivePort = 1024;
// Size of one chunk of file data moved between socket and disk.
inline constexpr std::size_t kTransferChunk = 1024 * 1024;
// Time a closing session gets to deliver its last reply.
inline constexpr int kFarewellMillis = 1000;

}  // namespace norvelle::ftpd::limits
