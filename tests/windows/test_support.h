#pragma once

// Shared pieces of the Windows tests: a fresh folder per test, the helper program's path, and a
// bounded wait for something another process does.

#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/fs.h"
#include "platform/windows/processes.h"

namespace ombrelune::testing {

// The folder of the running test program; windows_test_child.exe lies beside it.
inline std::filesystem::path program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return std::filesystem::path(path).parent_path();
}

inline std::filesystem::path child_program() {
    return program_folder() / L"windows_test_child.exe";
}

// A name no other test (or earlier run) uses: process id, tick count and a counter.
inline std::string unique_name(const std::string& stem) {
    static int counter = 0;
    return stem + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(GetTickCount64()) + "-" + std::to_string(++counter);
}

// Waits until `done` holds, for at most a minute (other processes run on a busy machine).
// Returns whether it held.
inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// How a process started with observer() ended, and on which thread the observer ran.
struct Ended {
    platform::windows::ProcessExit exit;
    std::thread::id thread;
};

// Waits for a started process to end. The promise is shared with the observer: the waiting
// thread may still be inside it after the test has moved on, or, when the test gave up, call it
// later.
class ExitWatch {
  public:
    platform::windows::ExitObserver observer() const {
        return [promise = m_promise](platform::windows::ProcessExit exit) {
            promise->set_value({exit, std::this_thread::get_id()});
        };
    }

    // The end of the process, or nothing when it has not ended within a minute.
    std::optional<Ended> wait() {
        if (m_future.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
            return {};
        return m_future.get();
    }

  private:
    std::shared_ptr<std::promise<Ended>> m_promise = std::make_shared<std::promise<Ended>>();
    std::future<Ended> m_future = m_promise->get_future();
};

// A new, empty folder under the system temporary folder, deleted after the test.
class TempFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_folder = std::filesystem::temp_directory_path() /
                   std::filesystem::path(unique_name("ombrelune-test"));
        std::filesystem::create_directories(m_folder);
    }
    // remove_all_quietly rather than std::filesystem's, which stops at paths of MAX_PATH.
    void TearDown() override { remove_all_quietly(m_folder); }
    const std::filesystem::path& folder() const { return m_folder; }

  private:
    std::filesystem::path m_folder;
};

}  // namespace ombrelune::testing
