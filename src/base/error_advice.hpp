#pragma once
// The common failures a photographer can do something about, each with a
// Japanese explanation of what happened and what to do. The system's own text
// stays after the explanation in parentheses: it is what a helper on the phone
// asks for. A failure is recognised by its code (the system's error number, an
// FTP reply code), never by the wording of a text that changes with the
// system's language.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace norvelle {

enum class KnownFailure {
    ConnectionRefused,  // nothing listens at the station's address and port
    Unreachable,        // no route to the station's network or host
    TimedOut,           // the station did not answer in time
    LoginRefused,       // the station refused the user name or password (530)
    NoWriteRight,       // the station refused to store the file (550, 553)
    StationDiskFull,    // the station has no room for the file (452, 552)
    DiskFull,           // this computer's disk is full
    PortInUse,          // another program listens on the receive port
    NameNotFound,       // the station's name does not resolve
};

// What happened and what to do, for the user.
std::string_view advice_for(KnownFailure kind);

// The explanation, then the system's text in parentheses.
std::string advised(KnownFailure kind, std::string_view system_text);

// The kind of a system error (an errno value, a Windows system or socket
// error, either as the system's or the generic category); nothing for the
// rest.
std::optional<KnownFailure> known_failure(const std::error_code& code);

// The FTP command a station's negative reply answers.
enum class FtpStep { Login, Store };
std::optional<KnownFailure> known_reply_failure(FtpStep step, int reply_code);

// The error's text with the explanation before it when its code is one of the
// table's, else the text unchanged.
std::string explained(const Error& error);

}  // namespace norvelle
