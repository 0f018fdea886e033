// What the durable writes build from the system's own calls, the same on every system.
#include "platform/file_io.hpp"

#include <atomic>
#include <system_error>

#include "platform/files.hpp"

namespace norvelle {
namespace fs = std::filesystem;

Status replace_file_synced(const fs::path& file, std::string_view data) {
    static std::atomic<unsigned> sequence{0};
    // A name of this process and this write alone: two writers never share one.
    fs::path tmp = file;
    tmp += "." + std::to_string(platform::process_id()) + "-" + std::to_string(sequence++) + ".tmp";
    std::error_code ignored;
    if (auto written = write_new_file_synced(tmp, data); !written) {
        fs::remove(tmp, ignored);
        return written;
    }
    if (auto renamed = rename_synced(tmp, file); !renamed) {
        fs::remove(tmp, ignored);
        return renamed;
    }
    return {};
}

}  // namespace norvelle
