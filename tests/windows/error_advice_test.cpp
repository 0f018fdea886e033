// Windows reports sockets' and disks' failures with numbers of its own: each
// of the common ones gets the advice its errno twin gets.
#include "base/error_advice.hpp"

#include <winsock2.h>

#include <string>
#include <system_error>

#include "check.hpp"

using namespace norvelle;

TEST(ErrorAdvice, WindowsNumbersGiveTheirKind) {
    struct Row {
        int code;
        KnownFailure kind;
    };
    const Row rows[] = {
        {WSAECONNREFUSED, KnownFailure::ConnectionRefused},
        {WSAENETUNREACH, KnownFailure::Unreachable},
        {WSAEHOSTUNREACH, KnownFailure::Unreachable},
        {WSAENETDOWN, KnownFailure::Unreachable},
        {WSAETIMEDOUT, KnownFailure::TimedOut},
        {WSAEADDRINUSE, KnownFailure::PortInUse},
        {WSAHOST_NOT_FOUND, KnownFailure::NameNotFound},
        {WSATRY_AGAIN, KnownFailure::NameNotFound},
        {WSANO_DATA, KnownFailure::NameNotFound},
        {ERROR_DISK_FULL, KnownFailure::DiskFull},
        {ERROR_HANDLE_DISK_FULL, KnownFailure::DiskFull},
    };
    for (const auto& row : rows) {
        SCOPE(std::to_string(row.code));
        CHECK(known_failure(std::error_code(row.code, std::system_category())) == row.kind);
    }
    // Numbers outside the table, and the same numbers as a stream's codes, get nothing.
    CHECK(!known_failure(std::error_code(WSAEACCES, std::system_category())));
    CHECK(!known_failure(std::error_code(WSAECONNREFUSED, std::iostream_category())));
}
