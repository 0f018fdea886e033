#pragma once
// Data events: what a connection did to the files, reported to the listener.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ftpd/user.hpp"
#include "runtime/asio.hpp"

namespace norvelle::ftpd {

enum class EventKind {
    UploadCompleted,    // path: the file that holds the upload now; bytes: bytes written by this upload
    RenameCompleted,    // path: the file's new path; old_path: the former one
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

// What a peer ran into that its user can put right at the peer: a refused
// login, a locked-out address, a client set to FTPS or SFTP, a refused upload.
enum class PeerProblemKind {
    LoginRefused,  // a wrong user name or password
    LockedOut,     // the address is refused for a while after failed logins
    TlsRequested,  // AUTH refused (FTPS is off) and no USER after it: the client wants FTPS
    TlsRequired,   // USER in clear where FTPS is required: the client is set to plain FTP
    TlsFailed,     // the TLS handshake failed (the client refused the certificate, say)
    NotFtp,        // an SSH banner: the client speaks SFTP
    NoSpace,       // an upload found the disk full
    NameRefused,   // an upload's (a new folder's, a rename's) name is not allowed where it goes
    NotRecorded,   // an upload (or a rename onto a file) arrived but the listener could not take it
    UploadFailed,  // an upload failed on the disk for another reason
};

struct PeerProblem {
    PeerProblemKind kind;
    std::string address;  // the peer's address
    std::string path;     // for an upload: its FTP path
};

// What a logged-in connection is doing, for a view of the cameras connected
// now. Each connection's events come in this order: LoggedIn once, then for
// each upload UploadStarted, any number of UploadProgress, UploadEnded, and
// Closed at its end. Progress is sampled on a timer (a few times a second at
// most), never per chunk.
enum class SessionEventKind { LoggedIn, UploadStarted, UploadProgress, UploadEnded, Closed };

// How often an upload's byte count is told while it runs.
inline constexpr std::chrono::milliseconds kUploadProgressInterval{250};

struct SessionEvent {
    SessionEventKind kind;
    std::uint64_t session = 0;  // unique for the program's run
    std::string address;        // the peer's address
    std::string path;           // for an upload: its FTP path
    std::uint64_t bytes = 0;    // for an upload: the bytes received so far
    // The upload's size when the client announced it (ALLO); FTP does not otherwise tell it.
    std::optional<std::uint64_t> size;
    bool completed = false;  // UploadEnded: the upload was stored and recorded
};

class DataEventListener {
  public:
    virtual ~DataEventListener() = default;
    // Told on the connection's strand; must not block or throw.
    virtual void on_session(const SessionEvent&) {}
    // Told of each problem as it happens, on the connection's strand (a
    // refused AUTH only as its connection ends: many clients go on in plain
    // FTP); must not block or throw.
    virtual void on_problem(const PeerProblem&) {}
    // Awaited before the client gets its completion reply: once a client has
    // seen 226 for an upload, the listener has finished with it. Runs on the
    // connection's strand. False (or an exception) means the listener could
    // not take the event; an upload or rename is then answered 451, so the
    // client knows to send it again rather than believe it arrived.
    virtual rt::Task<bool> on_event(const User& user, DataEvent event) = 0;
};

}  // namespace norvelle::ftpd
