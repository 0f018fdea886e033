#pragma once
// A host for tests that build a Core in-process: keeps every event.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core.hpp"

namespace norvelle::test {

class RecordingHost final : public Host {
  public:
    struct Event {
        std::string name;
        Json payload;
        std::chrono::steady_clock::time_point at;
    };

    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload, std::chrono::steady_clock::now()});
        changed_.notify_all();
    }
    void hide_window() override {}
    [[noreturn]] void quit(int code) override { std::exit(code); }
    // Every folder the core asked to show, in order.
    bool open_folder(const std::filesystem::path& folder) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(folder);
        return true;
    }
    std::vector<std::filesystem::path> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

    std::vector<Event> events(const std::string& name) {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }
    // Waits until at least n events of that name arrived; false on timeout.
    bool wait_for(const std::string& name, std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            // Recounted over the whole list at each wake-up, so events from before the call count
            // too, and n = 0 returns true at once.
            std::size_t count = 0;
            for (const auto& e : events_) count += e.name == name;
            return count >= n;
        });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::filesystem::path> opened_;
};

}  // namespace norvelle::test
