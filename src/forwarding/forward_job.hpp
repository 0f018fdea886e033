#pragma once
// One picture on its way to the viewer station: what the upload processing
// hands to the forward worker.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/thumbnail.hpp"
#include "history/transfer_history.hpp"

namespace norvelle {

struct ForwardJob {
    std::string source_filename;                            // the received file's name, for the log
    std::string dest_filename;                              // the wanted name at the station
    std::filesystem::path path;                             // the received file: its key in the history
    std::shared_ptr<const std::vector<std::uint8_t>> data;  // the JPEG to send; never changed after hand-over
    FileVersion version;     // the received file's version that data was made from
    ThumbnailRef thumbnail;  // shown beside each of the job's log entries
};

}  // namespace norvelle
