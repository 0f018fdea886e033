#pragma once
// Who the program says it is: the window, the tray, the package data and the
// single-instance key all read these.
#include "app/core.hpp"

namespace norvelle::shell {

// The product name and version are the core's (app/core.hpp).
inline constexpr const char* kDescription = "Norvelle - Camera FTP receiver for photographers";
inline constexpr const char* kPublisher = "Quorlis Inc.";

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kTrayTooltip = "Norvelle - FTP受信中";

// The page lives on a scheme of our own; nothing else is reachable from it.
inline constexpr const char* kScheme = "norvelle";
inline constexpr const char* kSchemeHost = "app";
inline constexpr const char* kStartUrl = "norvelle://app/index.html";

}  // namespace norvelle::shell
