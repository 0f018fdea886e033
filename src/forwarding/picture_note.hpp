#pragma once
// One step on a picture's way from the camera to the station, told to the
// host so it can count the pictures of a run (by file and version, not by
// log entry: a picture retried ten times is one picture).
#include <filesystem>
#include <optional>
#include <string>

#include "history/transfer_history.hpp"

namespace norvelle {

enum class PictureStep {
    Arrived,   // seen, not read yet: it waits for room in the forward queue
    Received,  // read and logged as received
    Queued,    // handed to the forward queue
    Failed,    // its last forward attempt failed; it will be tried again
    Sent,      // at the station
    NotSent,   // never to be sent as it is (too small, no preview, a movie, forwarding off...)
    Skipped,   // an arrival that needs no work after all (already sent, already on its way)
    Gone,      // the file went away before it was handed over: it will never be sent
};

struct PictureNote {
    std::filesystem::path path;
    // The version the step is of; none when it was not read (yet).
    std::optional<FileVersion> version;
    PictureStep step = PictureStep::Received;
    std::string reason;  // with Failed: why the attempt failed
};

}  // namespace norvelle
