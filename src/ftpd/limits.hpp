#pragma once
// Every limit the engine puts on what a peer sends, and the defaults of
// ServerOptions, named once: a program that configures the engine takes its
// defaults from here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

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
// STAT and ABOR lines a transfer's end still takes from what the client sent
// before its reply; what comes behind them is answered after it.
inline constexpr std::size_t kCommandsAtTransferEnd = 16;
// Time a closing session gets to deliver its last reply.
inline constexpr int kFarewellMillis = 1000;

// ---- defaults of ServerOptions ----

inline constexpr std::string_view kDefaultAddress = "0.0.0.0";
inline constexpr std::uint16_t kDefaultPort = 21;
inline constexpr std::string_view kDefaultGreeting = "FTP server ready";
// A control connection without a command for this long is closed (421).
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{300'000};
// A connection that has not logged in this long after it arrived is closed
// (421), whatever it sends meanwhile: a camera logs in within a second or two
// of connecting, and a crowd that never logs in gives its slots back this soon.
inline constexpr std::chrono::milliseconds kDefaultLoginTimeout{30'000};
// How long a data connection may take to arrive or connect, and a transfer may stall.
inline constexpr std::chrono::milliseconds kDefaultDataConnectionWait{30'000};
// Time busy connections get after the shutdown indicator before they are cut.
inline constexpr std::chrono::milliseconds kDefaultGracePeriod{5'000};
// The dynamic port range of RFC 6335: no well-known service listens there.
inline constexpr std::uint16_t kDefaultPassivePortMin = 49152;
inline constexpr std::uint16_t kDefaultPassivePortMax = 65535;
inline constexpr std::size_t kDefaultMaxConnections = 1000;
// Connections from one address, and those of them not logged in yet: one
// address cannot take every slot. A camera uses two or three at once.
inline constexpr std::size_t kDefaultMaxConnectionsPerAddress = 16;
inline constexpr std::size_t kDefaultMaxUnauthenticatedPerAddress = 8;
// Connections kept for the addresses that completed an upload in this run:
// connections from every other address take at most the rest, so a crowd that
// never logs in (1,000 connections from 125 addresses stay within every
// address's share) cannot lock out a camera that works. 64 hold twenty
// cameras at three connections each (control, data, and the second session
// some open), or four addresses at their whole share of 16; the other 936 are
// far more than the cameras connecting for the first time need at once, and
// the login limit gives a crowd's slots back within 30 s. At most half of the
// connection limit is kept, so a limit cut down to the descriptors (192 at
// the usual soft limit of 1,024) still lets 128 newcomers in.
inline constexpr std::size_t kDefaultConnectionsKeptForUploaders = 64;
// A refused password is answered this late, and answers to one address come
// at least a gap apart (at most five guesses a second, however many
// connections); a session that gets this many wrong is closed.
inline constexpr std::chrono::milliseconds kDefaultFailedLoginDelay{1'000};
inline constexpr std::chrono::milliseconds kFailedLoginGap{200};
inline constexpr std::size_t kDefaultLoginFailuresPerSession = 3;
// An address with this many different wrong logins (user name and password)
// within the window is refused for the lockout (every connection, whatever
// the password). A login it gets wrong again counts once: a camera retries its
// one wrong password on its own, about ten times in ten seconds, and must get
// in as soon as the photographer puts the password right; a guesser gains
// nothing from a password it tried already. As many as the connections an
// address may hold before logging in: a guesser with a password on each of
// them is refused by that first round, before its answers go out, and a
// photographer putting a password right never needs that many different tries.
inline constexpr std::size_t kDefaultAddressLoginFailures = kDefaultMaxUnauthenticatedPerAddress;
inline constexpr std::chrono::milliseconds kDefaultAddressFailureWindow{300'000};
inline constexpr std::chrono::milliseconds kDefaultAddressLockout{300'000};
// Descriptors one session may hold at once (control, passive listener, data,
// file), and those kept for the rest of the program; the connection limit is
// cut to fit the process's descriptor limit with these.
inline constexpr std::size_t kDescriptorsPerSession = 4;
inline constexpr std::size_t kDescriptorsKept = 256;
// Most addresses whose failed logins are remembered at once. Each keeps a
// 64-bit digest and a time for each of its different wrong logins, fewer than
// the address login failures that refuse it: with the default of eight, well
// under a megabyte for the whole table.
inline constexpr std::size_t kLoginGuardAddresses = 4096;
// Most addresses remembered as having completed an upload. An address enters
// only with an upload under the login, so only cameras fill the table; when it
// is full, the one whose latest upload is the oldest makes room. An entry is
// an address and a count: well under 100 kB for the whole table.
inline constexpr std::size_t kUploaderAddresses = 1024;

}  // namespace norvelle::ftpd::limits
