/*
 * Parses the two textual forms in which a client names an address and port into a HostPort. Both
 * parsers rely on parse_number for digits and range, and give back an error kind instead of a
 * partly filled result.
 */
#include "ftpd/host_port.hpp"

#include <vector>

namespace norvelle::ftpd {

namespace {
// A decimal number of 1 to 5 digits no greater than max.
bool parse_number(std::string_view s, unsigned max, unsigned& out) {
    // Five digits at most keep v at 99999 or below, so it cannot overflow before the check against
    // max.
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}
}  // namespace

Result<HostPort, HostPortError> parse_port_argument(std::string_view arg) {
    std::vector<unsigned> v;
    std::size_t i = 0;
    // Stopping at seven numbers bounds the work on a long list, and the count check below still
    // refuses it.
    while (v.size() < 7) {
        std::size_t j = arg.find(',', i);
        if (j == std::string_view::npos) j = arg.size();
        unsigned n;
        if (!parse_number(arg.substr(i, j - i), 255, n)) return HostPortError::Malformed;
        v.push_back(n);
        if (j == arg.size()) break;
        i = j + 1;
    }
    if (v.size() != 6) return HostPortError::Malformed;
    HostPort hp;
    hp.address = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
                 std::to_string(v[3]);
    // High byte first: "4,1" gives 4 * 256 + 1 = 1025.
    hp.port = static_cast<std::uint16_t>(v[4] * 256 + v[5]);
    hp.family = 4;
    return hp;
}

Result<HostPort, HostPortError> parse_eprt_argument(std::string_view arg) {
    if (arg.size() < 7) return HostPortError::Malformed;
    const char d = arg.front();
    // Where char is signed, bytes above 127 are negative and fail the first test.
    if (d < 33 || d > 126) return HostPortError::Malformed;
    if (arg.back() != d) return HostPortError::Malformed;
    std::string_view body = arg.substr(1, arg.size() - 2);
    const auto a = body.find(d);
    if (a == std::string_view::npos) return HostPortError::Malformed;
    const auto b = body.find(d, a + 1);
    // Exactly two delimiters may remain inside the outer pair, splitting the body into three
    // fields.
    if (b == std::string_view::npos || body.find(d, b + 1) != std::string_view::npos)
        return HostPortError::Malformed;
    std::string_view proto = body.substr(0, a);
    std::string_view addr = body.substr(a + 1, b - a - 1);
    std::string_view port = body.substr(b + 1);
    HostPort hp;
    if (proto == "1")
        hp.family = 4;
    else if (proto == "2")
        hp.family = 6;
    else
        return HostPortError::UnsupportedProtocol;
    unsigned p;
    if (addr.empty() || addr.size() > 64 || !parse_number(port, 65535, p)) return HostPortError::Malformed;
    hp.address.assign(addr);
    hp.port = static_cast<std::uint16_t>(p);
    return hp;
}

}  // namespace norvelle::ftpd
