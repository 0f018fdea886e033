#pragma once
// The socket calls the engine makes outside Boost.Asio, for the upload pump
// that a blocking thread runs: take what has arrived without waiting, and wait
// until more has. Each system defines them in its confined_dir_<os>.cpp, the
// engine's one system-specific unit.
#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include "platform/native_handle.hpp"

namespace norvelle::ftpd {

struct Received {
    enum class Status {
        Data,         // bytes were taken
        End,          // the sender has closed its side: everything is in
        Empty,        // nothing there yet
        Interrupted,  // a signal came first: simply try again
        Failed,       // the connection is broken
    };
    Status status = Status::Empty;
    std::size_t bytes = 0;  // with Data
    std::string error;      // with Failed: the system's text
};

// Takes what the socket holds, up to buffer.size() bytes, without blocking.
Received receive_now(platform::NativeSocket socket, std::span<char> buffer);
// Returns once the socket has something to read (true), or after limit at
// most (false).
bool wait_readable(platform::NativeSocket socket, std::chrono::milliseconds limit);

// Whether a socket must leave the event loop while a blocking thread reads it.
// A readiness loop (epoll) watches its sockets edge-triggered and would wake
// for arrival after arrival while the reader is behind, taking a processor
// from the upload for nothing; a completion port reports nothing it was not
// asked for.
bool native_reads_leave_event_loop();

}  // namespace norvelle::ftpd
