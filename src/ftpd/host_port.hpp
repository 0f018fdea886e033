#pragma once
// The address arguments of PORT (RFC 959) and EPRT (RFC 2428). Plain C++ so the
// fuzz target can use it alone; the session checks the address against the peer.
#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace norvelle::ftpd {

struct HostPort {
    std::string address;  // textual IPv4 or IPv6 address, not yet validated for EPRT
    std::uint16_t port = 0;
    int family = 4;  // 4 or 6
};

Result<HostPort> parse_port_argument(std::string_view arg);  // "h1,h2,h3,h4,p1,p2"
Result<HostPort> parse_eprt_argument(std::string_view arg);  // "|1|132.235.1.2|6275|"

}  // namespace norvelle::ftpd
