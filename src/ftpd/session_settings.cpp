// Commands that describe the server or set how the session transfers:
// NOOP, SYST, FEAT, OPTS, TYPE, MODE, STRU.
#include "base/text.hpp"
#include "ftpd/session.hpp"

namespace norvelle::ftpd {

using rt::Task;

Task<void> Session::cmd_noop(Request) {
    co_await reply(200, "NOOP ok");
}

Task<void> Session::cmd_syst(Request) {
    co_await reply(215, "UNIX Type: L8");
}

Task<void> Session::cmd_feat(Request) {
    static const std::vector<std::string> plain = {
        "EPRT", "EPSV", "MDTM", "MLST type*;size*;modify*;", "PASV", "REST STREAM", "SIZE", "TVFS", "UTF8"};
    static const std::vector<std::string> with_tls = [] {
        auto all = plain;
        all.insert(all.begin(), "AUTH TLS");
        all.insert(all.end() - 4, {"PBSZ", "PROT"});
        return all;
    }();
    const bool tls = shared_->options.tls_mode != TlsMode::Off && shared_->options.tls;
    co_await reply_lines(211, "Features:", tls ? with_tls : plain, "End");
}

Task<void> Session::cmd_opts(Request r) {
    const std::string u = ascii_upper(r.arg);
    if (u == "UTF8 ON" || u == "UTF8") {
        co_await reply(200, "Always in UTF8 mode");
    } else if (u.rfind("MLST", 0) == 0) {
        co_await reply(200, "MLST OPTS type;size;modify;");
    } else {
        co_await reply(501, "Option not understood");
    }
}

Task<void> Session::cmd_type(Request r) {
    const std::string u = ascii_upper(r.arg);
    if (u == "I" || u == "L 8") {
        co_await reply(200, "Type set to I");
    } else if (u == "A" || u == "A N") {
        // Files are kept byte for byte in either type, as cameras expect.
        co_await reply(200, "Type set to A");
    } else {
        co_await reply(504, "Type not implemented");
    }
}

Task<void> Session::cmd_mode(Request r) {
    if (iequals_ascii(r.arg, "S"))
        co_await reply(200, "Mode set to S");
    else
        co_await reply(504, "Only stream mode is supported");
}

Task<void> Session::cmd_stru(Request r) {
    if (iequals_ascii(r.arg, "F"))
        co_await reply(200, "Structure set to F");
    else
        co_await reply(504, "Only file structure is supported");
}

}  // namespace norvelle::ftpd
