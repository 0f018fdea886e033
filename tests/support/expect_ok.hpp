#pragma once
// A command the test expects to succeed: a refusal is recorded as a failure
// with the whole answer, and the result (or null) is returned.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/headless.hpp"

namespace norvelle::test {

inline nlohmann::json expect_ok(HeadlessHost& host, const std::string& command,
                                nlohmann::json args = nlohmann::json::object(),
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto answer = host.call(command, std::move(args), timeout);
    EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump();
    return answer.value("ok", nlohmann::json());
}

}  // namespace norvelle::test
