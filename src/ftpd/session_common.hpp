#pragma once
// What the session's files share besides the class (internal to the engine).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/asio.hpp"

namespace norvelle::ftpd {

// Completion token that hands back the error code with the result instead of throwing.
inline constexpr auto kAsTuple = boost::asio::as_tuple(rt::use_task);

// An IPv4 peer on a dual-stack socket is compared and shown as IPv4.
inline boost::asio::ip::address plain(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

// A multi-line reply: the code and a hyphen before the first line, each line
// in between behind a space (so none can pass for a reply's last line), the
// code and a space before the last.
inline std::string reply_text(int code, std::string_view first, const std::vector<std::string>& lines,
                              std::string_view last) {
    std::string out = std::to_string(code) + "-" + std::string(first) + "\r\n";
    for (const auto& l : lines) out += " " + l + "\r\n";
    out += std::to_string(code) + " " + std::string(last) + "\r\n";
    return out;
}

// A path in a 257 reply: quoted, with embedded quotes doubled (RFC 959).
inline std::string quote_path(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    out.push_back('"');
    return out;
}

}  // namespace norvelle::ftpd
