#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

namespace {

// A stop callback destroyed by its owner while a stop request runs it on another thread: the
// destructor must wait for the callback to end, and then return. The program does this at every
// end of a transfer or a patch run that meets a stop (the stop_callback of an HTTP request, a
// condition_variable_any wait for a stop token, a jthread's end). With GCC 12's library on
// Windows that wait could miss its wake-up and never return, within a few hundred rounds here.
TEST(StopToken, CallbackDestroyedWhileAStopRunsItElsewhereReturns) {
    constexpr int kRounds = 5000;
    struct Race {
        std::atomic<int> round{-1};
        std::atomic<int> registered{-1};
        std::atomic<int> finished{-1};
        std::atomic<bool> running{false};
        std::atomic<int> callback_yields{0};
        std::stop_source source;
    };
    auto race = std::make_shared<Race>();
    std::promise<void> done;
    auto finished = done.get_future();
    // Detached, and owning what it uses: should the race hang, the test fails after its wait
    // instead of joining forever.
    std::thread([race, done = std::move(done)]() mutable {
        std::thread owner([race] {
            for (int i = 0; i < kRounds; ++i) {
                while (race->round.load() != i)
                    std::this_thread::yield();
                {
                    std::stop_callback callback(race->source.get_token(), [&race] {
                        race->running = true;
                        // Callbacks of different lengths, so the owner's wait meets the end of
                        // one at every point of its way from spinning to sleeping.
                        for (int k = race->callback_yields.load(); k > 0; --k)
                            std::this_thread::yield();
                    });
                    race->registered = i;
                    while (!race->running.load()) {
                    }
                }
                race->finished = i;
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            race->source = std::stop_source();
            race->running = false;
            race->callback_yields = i % 7;
            race->round = i;
            while (race->registered.load() != i)
                std::this_thread::yield();
            race->source.request_stop();
            while (race->finished.load() != i)
                std::this_thread::yield();
        }
        owner.join();
        done.set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a stop callback's destructor never returned";
}

}  // namespace
