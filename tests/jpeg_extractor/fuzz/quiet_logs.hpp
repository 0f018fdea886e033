#pragma once
// Fuzz targets silence the module's warnings: one line per input would cost
// more than the work under test.
#include "base/log.hpp"

namespace norvelle::jpeg_fuzz {

inline void quiet_logs() {
    static const bool done = [] {
        log::get(log::kJpegMetadata)->set_level(spdlog::level::off);
        log::get(log::kJpegExtractor)->set_level(spdlog::level::off);
        return true;
    }();
    (void)done;
}

}  // namespace norvelle::jpeg_fuzz
