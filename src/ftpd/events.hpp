#pragma once
// Data events: what a connection did to the files, reported to the listener.
#include <cstdint>
#include <string>

#include "ftpd/user.hpp"
#include "runtime/asio.hpp"

namespace norvelle::ftpd {

enum class EventKind {
    UploadCompleted,    // path: the file written; bytes: bytes written by this upload
    RenameCompleted,    // path: the new path; old_path: the former one
    DownloadCompleted,  // path, bytes
    FileDeleted,        // path
    DirectoryCreated,   // path
    DirectoryRemoved,   // path
};

struct DataEvent {
    EventKind kind;
    std::string path;  // canonical absolute FTP path, resolved against the connection's current directory
    std::string old_path;
    std::uint64_t bytes = 0;
};

class DataEventListener {
  public:
    virtual ~DataEventListener() = default;
    // Awaited before the client gets its completion reply: once a client has
    // seen 226 for an upload, the listener has finished with it. Runs on the
    // connection's strand. False (or an exception) means the listener could
    // not take the event; an upload or rename is then answered 451, so the
    // client knows to send it again rather than believe it arrived.
    virtual rt::Task<bool> on_event(const User& user, DataEvent event) = 0;
};

}  // namespace norvelle::ftpd
