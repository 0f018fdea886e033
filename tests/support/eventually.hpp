#pragma once
// Waits for a state the program shows (a file's size, a count it reports),
// looking again every 10 ms, up to a limit: a test passes as soon as the
// state is there on a fast machine, and still on a slow one.
#include <chrono>
#include <thread>

namespace norvelle::test {

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace norvelle::test
