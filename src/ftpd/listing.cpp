/*
 * Renders file metadata as text for clients. Broken-down times all come from utc, and the fact
 * string takes its modification time from format_timeval, so both show the same form.
 */
#include "ftpd/listing.hpp"

#include <ctime>

#include "base/text.hpp"

namespace norvelle::ftpd {

namespace {
std::tm utc(std::chrono::system_clock::time_point t) {
    return utc_calendar(t);
}
}  // namespace

std::string format_list_line(const DirEntry& entry, std::chrono::system_clock::time_point now) {
    const char* mode = "-rw-r--r--";
    if (entry.meta.kind == FileKind::Directory) mode = "drwxr-xr-x";
    if (entry.meta.kind == FileKind::Link) mode = "lrwxrwxrwx";
    const std::tm tm = utc(entry.meta.modified);
    char date[32];
    // Files older than half a year show the year instead of the time, as ls does.
    const auto half_year = std::chrono::hours(24 * 182);
    // With now on 1 July, a file from May shows its time, one from the previous November its year.
    // A date a day or more ahead also gets the year, since without it the line would read like a
    // recent one.
    if (entry.meta.modified > now - half_year && entry.meta.modified < now + std::chrono::hours(24))
        std::strftime(date, sizeof date, "%b %e %H:%M", &tm);
    else
        std::strftime(date, sizeof date, "%b %e  %Y", &tm);
    std::string line = mode;
    line += " 1 owner group ";
    std::string size = std::to_string(entry.meta.size);
    // Right-aligns the size in 13 columns; a longer one is kept whole and pushes the date along.
    if (size.size() < 13) line.append(13 - size.size(), ' ');
    line += size;
    line += ' ';
    line += date;
    line += ' ';
    line += entry.name;
    return line;
}

std::string format_timeval(std::chrono::system_clock::time_point t) {
    const std::tm tm = utc(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

std::string format_facts(const Metadata& meta) {
    std::string out = "type=";
    out += meta.kind == FileKind::Directory ? "dir"
           : meta.kind == FileKind::Link    ? "OS.unix=symlink"
                                            : "file";
    out += ";size=" + std::to_string(meta.size);
    out += ";modify=" + format_timeval(meta.modified) + ";";
    return out;
}

}  // namespace norvelle::ftpd
