// The async primitives, driven on a real multi-threaded runtime.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <future>

#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/periodic_tick.hpp"
#include "runtime/stop_flag.hpp"
#include "runtime/task.hpp"
#include "runtime/wakeup_signal.hpp"

using namespace norvelle;
using namespace norvelle::rt;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Runs a coroutine on the runtime and blocks the test thread until it ends.
template <class T>
T run(Runtime& rt, Task<T> task) {
    std::promise<T> done;
    auto future = done.get_future();
    // The strand keeps the task's own steps from overlapping on several threads. An exception goes
    // into the promise, so get() rethrows it in the test thread. The handler holds `done` by
    // reference, so this function has to block until the task ends.
    asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), [&](std::exception_ptr e, auto... v) {
        if (e)
            done.set_exception(e);
        else
            done.set_value(std::move(v)...);
    });
    return future.get();
}
void run(Runtime& rt, Task<void> task) {
    std::promise<void> done;
    auto future = done.get_future();
    asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), [&](std::exception_ptr e) {
        if (e)
            done.set_exception(e);
        else
            done.set_value();
    });
    future.get();
}

Task<void> sleep_for(std::chrono::milliseconds d) {
    // The timer lives in this coroutine's frame. Even 0ms suspends the caller, since asio does not
    // complete a wait inside the call that starts it.
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_task);
}

}  // namespace

TEST(StopFlag, WakesEveryWaiterAndLateWaitersCompleteAtOnce) {
    Runtime rt;
    StopFlag flag;
    std::atomic<int> woken = 0;
    std::vector<TaskHandle> waiters;
    // The lambdas take what they use as parameters, not captures: parameters are kept in the
    // coroutine frame, while captures would die with the temporary lambda before the task ends.
    for (int i = 0; i < 3; ++i)
        waiters.push_back(TaskHandle::spawn(
            rt.executor(),
            [](StopFlag& f, std::atomic<int>& w) -> Task<void> {
                co_await f.async_wait();
                ++w;
            }(flag, woken),
            "waiter"));
    // Time for the waiters to park. One that arrives only after stop() still completes, so a slow
    // machine does not fail the test here.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woken, 0);
    flag.stop();
    for (auto& w : waiters) EXPECT_EQ(run(rt, w.wait()), TaskEnd::Completed);
    EXPECT_EQ(woken, 3);
    run(rt, flag.async_wait());  // after the stop: completes at once
    EXPECT_TRUE(flag.wait_for(0ms));
}

TEST(StopFlag, RaceLosesCleanlyToTheOtherSide) {
    Runtime rt;
    StopFlag flag;
    // The losing wait is cancelled and leaves nothing parked behind.
    auto r = run(rt, [](StopFlag& f) -> Task<std::variant<std::monostate, std::monostate>> {
        // Index 1 is the sleep, the second operand. Both sides are void, so the index alone tells
        // which one won.
        co_return co_await (f.async_wait(use_task) || sleep_for(10ms));
    }(flag));
    EXPECT_EQ(r.index(), 1u);
    flag.stop();
}

TEST(WakeupSignal, StoresOnePermitWhenNobodyWaits) {
    Runtime rt;
    WakeupSignal signal;
    signal.notify();
    signal.notify();  // permits do not add up
    run(rt, signal.async_wait());
    auto second = run(rt, [](WakeupSignal& s) -> Task<bool> {
        // The single permit went to the wait above, so this one must lose to the timer; index 0
        // would mean that two notifications were stored.
        auto r = co_await (s.async_wait(use_task) || sleep_for(30ms));
        co_return r.index() == 0;
    }(signal));
    EXPECT_FALSE(second);

    auto waiter = TaskHandle::spawn(rt.executor(), signal.async_wait(use_task), "waiter");
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(waiter.finished());
    // If the wait cancelled by the race were still queued, it could use up this notification and
    // the parked waiter would hang.
    signal.notify();
    EXPECT_EQ(run(rt, waiter.wait()), TaskEnd::Completed);
}

TEST(AsyncMutex, ExcludesAndHandsOverInOrder) {
    Runtime rt(4);
    AsyncMutex mutex;
    int inside = 0, max_inside = 0;
    std::vector<int> order;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(TaskHandle::spawn(
            rt.executor(),
            [](AsyncMutex& m, int& in, int& mx, int) -> Task<void> {
                for (int k = 0; k < 50; ++k) {
                    auto guard = co_await m.lock();
                    // The counters are plain ints shared by eight tasks on the runtime's threads,
                    // with the mutex alone protecting them. Two holders at once would raise the
                    // maximum to 2.
                    mx = std::max(mx, ++in);
                    // Suspends with the guard held, so that other tasks get to try the lock
                    // meanwhile.
                    co_await sleep_for(0ms);
                    --in;
                }
            }(mutex, inside, max_inside, i),
            "locker"));
    }
    for (auto& t : tasks) EXPECT_EQ(run(rt, t.wait()), TaskEnd::Completed);
    EXPECT_EQ(max_inside, 1);
    EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledWaiterDoesNotTakeTheLock) {
    Runtime rt;
    AsyncMutex mutex;
    auto holder = run(rt, mutex.lock());
    auto waiter = TaskHandle::spawn(
        rt.executor(), [](AsyncMutex& m) -> Task<void> { auto g = co_await m.lock(); }(mutex), "waiter");
    std::this_thread::sleep_for(10ms);
    // The waiter is cancelled while parked behind holder. If it kept its place, the release below
    // could hand the lock to a task that has ended, and the mutex would stay locked.
    waiter.cancel();
    EXPECT_EQ(run(rt, waiter.wait()), TaskEnd::Cancelled);
    holder.release();
    EXPECT_FALSE(mutex.is_locked());
    auto again = run(rt, mutex.lock());
    EXPECT_TRUE(again.owns_lock());
}

TEST(TaskHandle, TellsCompletionCancellationAndCrashApart) {
    Runtime rt;
    auto ok = TaskHandle::spawn(rt.executor(), sleep_for(1ms), "ok");
    auto crash = TaskHandle::spawn(
        rt.executor(),
        []() -> Task<void> {
            // The throw comes after a suspension, so the handle has to keep the error until wait()
            // reports it as Crashed.
            co_await sleep_for(1ms);
            throw std::runtime_error("boom");
        }(),
        "crash");
    auto forever = TaskHandle::spawn(rt.executor(), sleep_for(1h), "forever");
    EXPECT_EQ(run(rt, ok.wait()), TaskEnd::Completed);
    EXPECT_EQ(run(rt, crash.wait()), TaskEnd::Crashed);
    EXPECT_EQ(crash.crash_message(), "boom");
    forever.cancel();
    EXPECT_EQ(run(rt, forever.wait()), TaskEnd::Cancelled);
    EXPECT_EQ(run(rt, forever.wait()), TaskEnd::Cancelled);  // a second waiter sees the same end
}

TEST(BoundedChannel, OfferReportsFullAndClosedAndKeepsTheValue) {
    Runtime rt;
    BoundedChannel<std::unique_ptr<int>> ch(rt.executor(), 1);
    EXPECT_TRUE(ch.offer(std::make_unique<int>(1)));
    auto second = std::make_unique<int>(2);
    // std::move is only a cast, so a refused offer() must leave its argument untouched. The
    // move-only element type makes a lost value visible as a null pointer.
    auto full = ch.offer(std::move(second));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "no available capacity");
    ASSERT_TRUE(second);  // the refused value stays with the caller
    EXPECT_EQ(*second, 2);
    // Empties the channel before it is closed, so that the next refusal cannot come from a lack of
    // room.
    auto first = run(rt, ch.receive());
    ASSERT_TRUE(first);
    EXPECT_EQ(**first, 1);
    ch.close();
    auto closed = ch.offer(std::move(second));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "channel closed");
    EXPECT_FALSE(run(rt, ch.receive()));
}

TEST(BoundedChannel, SendWaitsForRoomInOrder) {
    Runtime rt;
    BoundedChannel<int> ch(rt.executor(), 2);
    // Capacity 2 lets 0 and 1 through; the send of 2 waits until the receives below make room.
    auto sender = TaskHandle::spawn(
        rt.executor(),
        [](BoundedChannel<int>& c) -> Task<void> {
            for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await c.send(i));
        }(ch),
        "sender");
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sender.finished());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run(rt, ch.receive()), i);
    EXPECT_EQ(run(rt, sender.wait()), TaskEnd::Completed);
}

TEST(PeriodicTick, FirstTickAtOnceAndMissedTicksAreSkipped) {
    Runtime rt;
    auto counts = run(rt, []() -> Task<std::pair<int, int>> {
        PeriodicTick tick(co_await asio::this_coro::executor, 20ms);
        auto start = std::chrono::steady_clock::now();
        co_await tick.next();
        int first_ms = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
        // Passes the ticks due at 20, 40, 60, 80 and 100 ms. If they were queued, all three calls
        // below would return at once and quick would be 3.
        co_await sleep_for(110ms);  // misses five ticks
        int quick = 0;
        for (int i = 0; i < 3; ++i) {
            auto before = std::chrono::steady_clock::now();
            co_await tick.next();
            if (std::chrono::steady_clock::now() - before < 5ms) ++quick;
        }
        co_return std::pair{first_ms, quick};
    }());
    EXPECT_LT(counts.first, 10);
    EXPECT_LE(counts.second, 1);  // one late tick at most, no burst of catch-up ticks
}

TEST(RunBlocking, ResultsAndExceptionsComeBackToTheTask) {
    Runtime rt;
    auto main_thread = std::this_thread::get_id();
    auto v = run(rt, [](Runtime& r) -> Task<std::thread::id> {
        co_return co_await run_blocking(r.blocking_pool(), [] { return std::this_thread::get_id(); });
    }(rt));
    EXPECT_NE(v, main_thread);
    // The exception crosses twice: from the pool thread into the awaiting task, then through the
    // promise in run() into the test thread.
    EXPECT_THROW(run(rt,
                     [](Runtime& r) -> Task<int> {
                         co_return co_await run_blocking(r.blocking_pool(),
                                                         []() -> int { throw std::runtime_error("x"); });
                     }(rt)),
                 std::runtime_error);
}

TEST(RunBlocking, ACancelledTaskEndsOnlyAfterItsBlockingWork) {
    // A stop cancels the upload processing task; a history save it started on
    // the pool must have landed before the stop returns and the next start loads.
    Runtime rt;
    std::atomic<bool> landed = false;
    auto task = TaskHandle::spawn(
        rt.executor(),
        [](Runtime& r, std::atomic<bool>& done) -> Task<void> {
            // This work is still asleep when the cancel comes at about 20 ms. If the task ended
            // right then, landed would still be false at the check.
            co_await run_blocking(r.blocking_pool(), [&done] {
                std::this_thread::sleep_for(200ms);
                done = true;
            });
            // Keeps the task from finishing by itself soon after the work.
            co_await sleep_for(1h);
        }(rt, landed),
        "saver");
    std::this_thread::sleep_for(20ms);
    task.cancel();
    // The task's end is ignored; what counts is that wait() does not return before the pool work
    // is done.
    run(rt, [](TaskHandle t) -> Task<void> { co_await t.wait(); }(task));
    EXPECT_TRUE(landed);
}
