#pragma once
// Text forms of file information: LIST lines, MLSx facts, MDTM times.
#include <chrono>
#include <string>

#include "ftpd/storage.hpp"

namespace norvelle::ftpd {

// One "ls -l" style line without its end of line.
std::string format_list_line(const DirEntry& entry, std::chrono::system_clock::time_point now);
// "type=file;size=12;modify=20240102030405;" (RFC 3659 facts).
std::string format_facts(const Metadata& meta);
// "YYYYMMDDHHMMSS" in UTC.
std::string format_timeval(std::chrono::system_clock::time_point t);

}  // namespace norvelle::ftpd
