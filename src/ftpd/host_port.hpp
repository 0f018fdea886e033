#pragma once
// The address arguments of PORT (RFC 959) and EPRT (RFC 2428). Plain C++ so the
// fuzz target can use it alone; the session checks the address against the peer.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norvelle::ftpd {

// Why an address argument was refused; the session picks its reply by the kind.
enum class HostPortError {
    Malformed,            // 501
    UnsupportedProtocol,  // 522: EPRT with a network protocol other than 1 or 2
};

struct HostPort {
    std::string address;  // textual IPv4 or IPv6 address, not yet validated for EPRT
    std::uint16_t port = 0;
    int family = 4;  // 4 or 6
};

Result<HostPort, HostPortError> parse_port_argument(std::string_view arg);  // "h1,h2,h3,h4,p1,p2"
Result<HostPort, HostPortError> parse_eprt_argument(std::string_view arg);  // "|1|132.235.1.2|6275|"

}  // namespace norvelle::ftpd
