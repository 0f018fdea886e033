#pragma once
// The forward log: what the user sees of each picture's way to the station,
// and the one thing the forwarding needs of the program besides its settings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/thumbnail.hpp"
#include "forwarding/ftp_client.hpp"
#include "forwarding/picture_note.hpp"
#include "runtime/task.hpp"

namespace norvelle {

enum class ForwardLogStatus { Completed, Error, Warning, Sending, Retrying };
std::string_view to_text(ForwardLogStatus status);

struct ForwardLogEntry {
    std::uint64_t id = 0;
    std::string source_filename;
    std::string dest_filename;
    std::uint64_t size_bytes = 0;
    ForwardLogStatus status = ForwardLogStatus::Completed;
    std::optional<std::string> message;
    std::string timestamp;   // RFC 3339, local time
    ThumbnailRef thumbnail;  // the picture's; none for an entry that shows no picture
};

// The forward settings as the user last saved them.
struct ForwardSettings {
    ForwardEndpoint endpoint;
    bool enabled = false;
};

// What the forwarding asks of the program that runs it.
class ForwardHost {
  public:
    virtual ~ForwardHost() = default;
    // Read before every attempt: the user may change them while a job waits.
    virtual rt::Task<ForwardSettings> forward_settings() = 0;
    // Keeps the entry and shows it; the log gives it its id and time.
    virtual rt::Task<void> add_forward_log(ForwardLogEntry entry) = 0;
    // A step on a picture's way, for the run's counts; a host that counts nothing ignores it.
    virtual void note_picture(const PictureNote& /*note*/) {}
};

}  // namespace norvelle
