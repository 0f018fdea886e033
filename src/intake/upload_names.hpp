#pragma once
// Names the receive service does not store. A peer on the venue's network can
// upload anything; what lands in the destination folder is opened later by the
// photographer's file manager, so names that run a program when opened
// ("setup.exe", "Invoice.lnk", "autorun.inf") are refused, and so are names
// with invisible format characters, which can make a file manager show
// "IMG_0001<U+202E>gpj.exe" as "IMG_0001exe.jpg". Every name of a path counts,
// folders too (a ".app" is a folder).
#include <optional>
#include <string>
#include <string_view>

namespace norvelle {

// The first name in the FTP path that may not be stored, as sent; nothing
// when every name may be.
std::optional<std::string> refused_upload_name(std::string_view ftp_path);

// The name with each invisible format character spelled as <U+XXXX>, so that
// a text showing it reads as the bytes are.
std::string visible_name(std::string_view name);

}  // namespace norvelle
