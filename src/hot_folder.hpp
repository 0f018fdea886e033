#pragma once
// The hot folder intake: instead of running the FTP server, the program watches
// a folder tree, and every picture created or changed there takes the same road
// as an FTP upload. Its stop is the receive service's stop.
#include "core.hpp"
#include "result.hpp"

namespace norvelle {

inline constexpr const char* kHotFolderStartFailed = "ホットフォルダ起動失敗: {}";


rt::Task<Status> start_hot_folder(Core& core);

}  // namespace norvelle
