#include "platform/posix/single_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

namespace ombrelune::platform::posix {
namespace {

std::filesystem::path make_temp_folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "single-instance-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return pattern;
}

// Collects the wakes the listener posts, standing in for the main thread.
struct Inbox {
    std::mutex mutex;
    std::vector<std::vector<std::string>> wakes;

    std::function<void(std::function<void()>)> poster() {
        return [this](std::function<void()> task) { task(); };
    }
    WakeHandler handler() {
        return [this](std::vector<std::string> arguments, std::string) {
            std::lock_guard lock(mutex);
            wakes.push_back(std::move(arguments));
        };
    }
    std::vector<std::vector<std::string>> received() {
        std::lock_guard lock(mutex);
        return wakes;
    }
};

TEST(PosixSingleInstance, LaterCopyWakesTheFirstWithItsArguments) {
    auto folder = make_temp_folder();
    Inbox inbox;
    PosixSingleInstance first(folder, inbox.poster());
    ASSERT_EQ(first.acquire("com.example.app", {"first"}, inbox.handler()), InstanceRole::First);

    // The acknowledgement comes only after the wake was handed to the main thread, so it is
    // already recorded when acquire returns.
    for (int copy = 0; copy < 2; ++copy) {
        PosixSingleInstance later(folder, inbox.poster());
        ASSERT_EQ(later.acquire("com.example.app", {"later", std::to_string(copy)}, {}),
                  InstanceRole::Second);
    }
    EXPECT_EQ(inbox.received(),
              (std::vector<std::vector<std::string>>{{"later", "0"}, {"later", "1"}}));

    // Another key is another application.
    PosixSingleInstance other(folder, inbox.poster());
    EXPECT_EQ(other.acquire("com.example.other", {}, inbox.handler()), InstanceRole::First);
    std::filesystem::remove_all(folder);
}

TEST(PosixSingleInstance, TheLockPassesOnWhenTheFirstCopyEnds) {
    auto folder = make_temp_folder();
    Inbox inbox;
    {
        PosixSingleInstance first(folder, inbox.poster());
        ASSERT_EQ(first.acquire("key", {}, inbox.handler()), InstanceRole::First);
    }
    PosixSingleInstance next(folder, inbox.poster());
    EXPECT_EQ(next.acquire("key", {}, inbox.handler()), InstanceRole::First);
    PosixSingleInstance later(folder, inbox.poster());
    EXPECT_EQ(later.acquire("key", {}, {}), InstanceRole::Second);
    EXPECT_EQ(inbox.received().size(), 1u);
    std::filesystem::remove_all(folder);
}

TEST(PosixSingleInstance, WorksInAFolderTooLongForASocketAddress) {
    auto folder = make_temp_folder() / std::string(120, 'd');
    Inbox inbox;
    PosixSingleInstance first(folder, inbox.poster());
    auto role = first.acquire("key", {}, inbox.handler());
    ASSERT_TRUE(role) << role.error().message();
    EXPECT_EQ(*role, InstanceRole::First);
    PosixSingleInstance later(folder, inbox.poster());
    EXPECT_EQ(later.acquire("key", {"x"}, {}), InstanceRole::Second);
    EXPECT_EQ(inbox.received().size(), 1u);
    std::filesystem::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace ombrelune::platform::posix
