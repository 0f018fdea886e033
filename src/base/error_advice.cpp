/*
 * Turns a failure's code into a Japanese explanation for the user. Control starts from one of two
 * classifiers, one for system error codes and one for FTP replies, and each gives a kind or
 * nothing. The kind then selects a row of a constant table, and the system's text is added behind
 * it in parentheses. For an Error the whole path runs in one call, while a caller with an FTP
 * reply joins the two halves itself.
 */
#include "base/error_advice.hpp"

#include <array>
#include <utility>

namespace norvelle {

namespace {

// The text is a view, so rows are built from string literals, which live as long as the program.
struct Advice {
    KnownFailure kind;
    std::string_view text;
};

constexpr std::array kAdvice{
    Advice{KnownFailure::ConnectionRefused,
           "転送先が接続を受け付けません。転送先のFTPサーバーが起動しているか、IPアドレスとポート番号が正しい"
           "か確認"
           "してください"},
    Advice{KnownFailure::Unreachable,
           "転送先のネットワークに届きません。このパソコンと転送先が同じネットワークにつながっているか、IPア"
           "ドレス"
           "が正しいか確認してください"},
    Advice{KnownFailure::TimedOut,
           "転送先から応答がありません。転送先の電源とネットワーク接続、IPアドレスを確認してください"},
    Advice{KnownFailure::LoginRefused,
           "転送先がログインを拒否しました。転送設定のユーザー名とパスワードを確認してください"},
    Advice{KnownFailure::NoWriteRight,
           "転送先に書き込む権限がありません。転送先のFTPユーザーに書き込みを許可してください"},
    Advice{KnownFailure::StationDiskFull,
           "転送先のディスクに空きがありません。転送先の不要なファイルを削除して空きを作ってください"},
    Advice{KnownFailure::DiskFull,
           "このパソコンのディスクに空きがありません。不要なファイルを削除して空きを作ってください"},
    Advice{KnownFailure::PortInUse,
           "このポートは別のプログラムが使用中です。そのプログラムを終了するか、別のポート番号を指定してくだ"
           "さい"},
    Advice{KnownFailure::NameNotFound,
           "転送先の名前からアドレスが見つかりません。転送先のIPアドレスを確認してください"},
};

#ifdef _WIN32
// Windows reports sockets' and files' failures with numbers of its own.
constexpr std::array<std::pair<int, KnownFailure>, 11> kWindowsCodes{{
    {10061, KnownFailure::ConnectionRefused},  // WSAECONNREFUSED
    {10051, KnownFailure::Unreachable},        // WSAENETUNREACH
    {10065, KnownFailure::Unreachable},        // WSAEHOSTUNREACH
    {10050, KnownFailure::Unreachable},        // WSAENETDOWN
    {10060, KnownFailure::TimedOut},           // WSAETIMEDOUT
    {10048, KnownFailure::PortInUse},          // WSAEADDRINUSE
    {11001, KnownFailure::NameNotFound},       // WSAHOST_NOT_FOUND
    {11002, KnownFailure::NameNotFound},       // WSATRY_AGAIN
    {11004, KnownFailure::NameNotFound},       // WSANO_DATA
    {112, KnownFailure::DiskFull},             // ERROR_DISK_FULL
    {39, KnownFailure::DiskFull},              // ERROR_HANDLE_DISK_FULL
}};
#endif

}  // namespace

// A linear search through the few rows. A kind without a row gives an empty view, so a new kind
// needs a row here too.
std::string_view advice_for(KnownFailure kind) {
    for (const auto& advice : kAdvice)
        if (advice.kind == kind) return advice.text;
    return {};
}

std::string advised(KnownFailure kind, std::string_view system_text) {
    std::string text(advice_for(kind));
    // Without this return an empty system text would leave a bare pair of parentheses behind the
    // explanation.
    if (system_text.empty()) return text;
    text += "（";
    text += system_text;
    text += "）";
    return text;
}

std::optional<KnownFailure> known_failure(const std::error_code& code) {
    // An Error built from a message alone carries a zero code, which means no system error and so
    // no kind.
    if (!code) return std::nullopt;
#ifdef _WIN32
    // The raw numbers mean this only in the system category; in the generic one the same value is
    // an errno. A number not listed falls through to the portable comparisons below.
    if (code.category() == std::system_category())
        for (const auto& [number, kind] : kWindowsCodes)
            if (code.value() == number) return kind;
#endif
    // Comparing with std::errc asks the code's category for equivalence, so system and generic
    // codes can both match.
    if (code == std::errc::connection_refused) return KnownFailure::ConnectionRefused;
    if (code == std::errc::network_unreachable || code == std::errc::host_unreachable ||
        code == std::errc::network_down)
        return KnownFailure::Unreachable;
    if (code == std::errc::timed_out) return KnownFailure::TimedOut;
    if (code == std::errc::address_in_use) return KnownFailure::PortInUse;
    if (code == std::errc::no_space_on_device) return KnownFailure::DiskFull;
    return std::nullopt;
}

// The step decides which numbers count: 530 is recognised only for Login, and 550 only for Store.
// Other replies give nothing.
std::optional<KnownFailure> known_reply_failure(FtpStep step, int reply_code) {
    switch (step) {
        case FtpStep::Login:
            if (reply_code == 530) return KnownFailure::LoginRefused;
            break;
        case FtpStep::Store:
            if (reply_code == 550 || reply_code == 553) return KnownFailure::NoWriteRight;
            if (reply_code == 452 || reply_code == 552) return KnownFailure::StationDiskFull;
            break;
    }
    return std::nullopt;
}

std::string explained(const Error& error) {
    // Only the code is looked at; an unknown one leaves the message exactly as it was.
    if (auto kind = known_failure(error.code)) return advised(*kind, error.message);
    return error.message;
}

}  // namespace norvelle
