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
    std::string source_filename;  // the received file's name, for the log
    std::string dest_filename;    // the wanted name at the station
    std::filesystem::path path;   // the received file: its key in the history
    // The JPEG to send; never changed after hand-over. None: the received file
    // is the JPEG, sent as it is, read from `path` while it is sent and only
    // while it still is `version` (an upload is never held whole in memory).
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    FileVersion version;     // the received file's version that data was made from
    ThumbnailRef thumbnail;  // shown beside each of the job's log entries

    bool sends_file() const { return !data; }
    // What the job holds in memory.
    std::uint64_t held_bytes() const { return data ? data->size() : 0; }
    // What the station is sent.
    std::uint64_t send_size() const { return data ? data->size() : version.size; }
};

}  // namespace norvelle
