#pragma once
// State that the server and its sessions share (internal to the engine).
#include <spdlog/logger.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ftpd/login_guard.hpp"
#include "ftpd/server.hpp"

namespace norvelle::ftpd {

class Session;

struct Server::Shared {
    rt::Executor executor;
    ServerOptions options;
    std::shared_ptr<Authenticator> authenticator;
    StorageFactory storage;
    std::shared_ptr<DataEventListener> listener;
    ShutdownIndicator shutdown;
    std::shared_ptr<spdlog::logger> log;
    std::unique_ptr<LoginGuard> login_guard;  // made with the options
    KnownUploaders uploaders{limits::kUploaderAddresses};

    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    std::atomic<std::uint16_t> port{0};

    std::mutex sessions_mutex;
    std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
    bool closing = false;  // under sessions_mutex: new sessions start closed
};

}  // namespace norvelle::ftpd
