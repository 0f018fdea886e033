// The advice on common failures: every kind recognised by its code, explained
// in Japanese, with the system's text kept after the explanation.
#include "base/error_advice.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace norvelle;

namespace {

std::error_code system_error_code(int value) {
    return {value, std::system_category()};
}

}  // namespace

TEST(ErrorAdvice, SystemCodesGiveTheirKindAndTheTextKeepsTheSystemsWords) {
    struct Case {
        std::error_code code;
        KnownFailure kind;
        const char* advice_start;
    };
    const Case cases[] = {
        {system_error_code(ECONNREFUSED), KnownFailure::ConnectionRefused, "転送先が接続を受け付けません。"},
        {system_error_code(ENETUNREACH), KnownFailure::Unreachable, "転送先のネットワークに届きません。"},
        {system_error_code(EHOSTUNREACH), KnownFailure::Unreachable, "転送先のネットワークに届きません。"},
        {system_error_code(ETIMEDOUT), KnownFailure::TimedOut, "転送先から応答がありません。"},
        {std::make_error_code(std::errc::timed_out), KnownFailure::TimedOut, "転送先から応答がありません。"},
        {system_error_code(EADDRINUSE), KnownFailure::PortInUse, "このポートは別のプログラムが使用中です。"},
        {system_error_code(ENOSPC), KnownFailure::DiskFull, "このパソコンのディスクに空きがありません。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.message());
        ASSERT_EQ(known_failure(c.code), c.kind);
        EXPECT_TRUE(advice_for(c.kind).starts_with(c.advice_start)) << advice_for(c.kind);
        const std::string system_text = c.code.message();
        EXPECT_EQ(explained(fail(c.code, system_text)),
                  std::string(advice_for(c.kind)) + "（" + system_text + "）");
    }
}

TEST(ErrorAdvice, FtpRepliesAreReadForTheCommandTheyAnswer) {
    struct Case {
        FtpStep step;
        int code;
        std::optional<KnownFailure> kind;
    };
    const Case cases[] = {
        {FtpStep::Login, 530, KnownFailure::LoginRefused},
        {FtpStep::Store, 550, KnownFailure::NoWriteRight},
        {FtpStep::Store, 553, KnownFailure::NoWriteRight},
        {FtpStep::Store, 452, KnownFailure::StationDiskFull},
        {FtpStep::Store, 552, KnownFailure::StationDiskFull},
        // A 550 to USER or PASS is no write right, and a 530 to STOR no wrong password.
        {FtpStep::Login, 550, std::nullopt},
        {FtpStep::Store, 530, std::nullopt},
        {FtpStep::Login, 421, std::nullopt},
        {FtpStep::Store, 451, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(known_reply_failure(c.step, c.code), c.kind) << c.code;
    EXPECT_EQ(advised(KnownFailure::LoginRefused, "530 Authentication failed."),
              "転送先がログインを拒否しました。転送設定のユーザー名とパスワードを確認してください"
              "（530 Authentication failed.）");
    EXPECT_EQ(advised(KnownFailure::StationDiskFull, "452 Disk full"),
              std::string(advice_for(KnownFailure::StationDiskFull)) + "（452 Disk full）");
}

TEST(ErrorAdvice, EveryKindSaysWhatToDo) {
    for (auto kind : {KnownFailure::ConnectionRefused, KnownFailure::Unreachable, KnownFailure::TimedOut,
                      KnownFailure::LoginRefused, KnownFailure::NoWriteRight, KnownFailure::StationDiskFull,
                      KnownFailure::DiskFull, KnownFailure::PortInUse, KnownFailure::NameNotFound}) {
        const std::string_view text = advice_for(kind);
        EXPECT_TRUE(text.ends_with("ください")) << text;
    }
}

TEST(ErrorAdvice, OtherFailuresKeepTheirTextUnchanged) {
    // No code, a code outside the table, and one of the table's numbers in
    // a category where it means something else.
    EXPECT_EQ(explained(fail("FTP転送完了確認失敗: 426 aborted")), "FTP転送完了確認失敗: 426 aborted");
    EXPECT_EQ(explained(fail(system_error_code(EACCES), "Permission denied")), "Permission denied");
    EXPECT_EQ(explained(fail(std::error_code(ECONNREFUSED, std::iostream_category()), "stream")), "stream");
    EXPECT_EQ(known_failure(std::error_code()), std::nullopt);
    // An explanation without a system text has no empty parentheses.
    EXPECT_EQ(advised(KnownFailure::TimedOut, ""), advice_for(KnownFailure::TimedOut));
}
