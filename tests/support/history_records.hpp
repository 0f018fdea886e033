#pragma once
// The transfer history a host keeps in its data folder, for tests to check:
// as JSON in the layout of the history's earlier file ({"path": {"version":
// {...}, "ftp_confirmed": ..., "reservation": ...}}), {} while there is none.
// It reads a copy, the log first and then the database, so a running host
// (one under Wine included, whose locks a Linux reader may not see) is never
// disturbed: the copy's log, replayed over its database, gives the last
// complete change.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "history/transfer_history.hpp"
#include "support/temp_dir.hpp"

namespace norvelle::test {

inline nlohmann::json read_history(const std::filesystem::path& data_folder) {
    namespace fs = std::filesystem;
    const fs::path db = data_folder / kHistoryFileName;
    if (!fs::exists(db)) return nlohmann::json::object();
    TempDir copy;
    const std::string log = std::string(kHistoryFileName) + "-wal";
    std::error_code ec;
    fs::copy_file(data_folder / log, copy / log, ec);  // none after a clean close of the maker
    fs::copy_file(db, copy / kHistoryFileName);
    auto records = TransferHistory::read_records(copy.path());
    if (!records) throw std::runtime_error("history unreadable: " + records.error().message);
    return nlohmann::json::parse(*TransferHistory::serialize(*records));
}

}  // namespace norvelle::test
