// The parts of the storage root that are the same on every system.
#include "ftpd/confined_dir.hpp"

namespace norvelle::ftpd {

Outcome<std::uint64_t> upload_offset(const UploadStart& start, std::uint64_t size) {
    switch (start.mode) {
        case UploadStart::Mode::Replace:
        case UploadStart::Mode::New:
            return std::uint64_t{0};
        case UploadStart::Mode::Append:
            return size;
        case UploadStart::Mode::At:
            break;
    }
    if (start.offset > size)
        return StorageError{ErrorKind::InvalidOffset, "restart offset beyond the end of the file"};
    return start.offset;
}

}  // namespace norvelle::ftpd
