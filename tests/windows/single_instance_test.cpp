#include "platform/windows/single_instance.h"

#include <windows.h>
#include <gtest/gtest.h>
// The headers below need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "base/os_error.h"
#include "base/utf16.h"
#include "platform/windows/processes.h"
#include "test_support.h"

namespace ombrelune::platform::windows {
namespace {

using ombrelune::testing::child_program;
using ombrelune::testing::unique_name;

// Stands in for the event loop: tasks queue up until the test runs them on its own thread, the
// way the main thread would.
class FakeMainThread {
  public:
    // The poster holds a bare pointer to this object, so the object must outlive whoever keeps the
    // poster. The lock is there because tasks may be posted from another thread than the one
    // running them.
    MainThreadPoster poster() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
            m_queued.notify_all();
        };
    }

    // Runs the next task; false when none came within a minute.
    bool run_one() {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            // The condition is tested before waiting as well as after each wake-up, so a task
            // queued before the call is found at once and a spurious wake-up does no harm.
            if (!m_queued.wait_for(lock, std::chrono::minutes(1), [&] { return !m_tasks.empty(); }))
                return false;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Run after the lock is released: the mutex is not recursive, so a task that posts another
        // one or asks for pending() would otherwise lock up.
        task();
        return true;
    }

    // Counts what is queued at this moment without waiting, so a task still on its way is not
    // seen.
    std::size_t pending() {
        std::lock_guard lock(m_mutex);
        return m_tasks.size();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_queued;
    // Guarded by m_mutex and run in the order posted.
    std::deque<std::function<void()>> m_tasks;
};

struct Wake {
    std::vector<std::string> arguments;
    std::string working_directory;
    // The thread the handler ran on, not the one that sent the wake.
    std::thread::id thread;
};

class WindowsSingleInstanceTest : public ::testing::Test {
  protected:
    // Appends without a lock, which holds as long as the handler is run through run_one() on the
    // test's thread. That is also why the thread is recorded.
    WakeHandler record_wakes() {
        return [this](std::vector<std::string> arguments, std::string folder) {
            m_wakes.push_back(
                {std::move(arguments), std::move(folder), std::this_thread::get_id()});
        };
    }

    // Made anew for each test, so that tests, and runs going on at the same time, do not meet
    // under one name.
    const std::string m_key = unique_name("com.ombrelune.desktop.test");
    FakeMainThread m_main;
    std::vector<Wake> m_wakes;
};

TEST_F(WindowsSingleInstanceTest, SecondCopyInThisProcessWakesTheFirstOnTheMainThread) {
    WindowsSingleInstance first(m_main.poster());
    auto role = first.acquire(m_key, {"ombrelune.exe"}, record_wakes());
    ASSERT_TRUE(role) << role.error().message();
    EXPECT_EQ(*role, InstanceRole::First);

    {
        WindowsSingleInstance second(m_main.poster());
        // This call has to return before the wake is run, since run_one() is called later on this
        // same thread. A second copy that waited for the first one's handler to finish would hang
        // here.
        auto second_role = second.acquire(m_key, {"ombrelune.exe", "--x", "a b"}, [](auto, auto) {
            ADD_FAILURE() << "a second copy is never woken";
        });
        ASSERT_TRUE(second_role) << second_role.error().message();
        EXPECT_EQ(*second_role, InstanceRole::Second);
    }

    // The second copy is destroyed by now, so the wake must not depend on anything that copy
    // owned.
    ASSERT_TRUE(m_main.run_one());
    ASSERT_EQ(m_wakes.size(), 1u);
    EXPECT_EQ(m_wakes[0].arguments, (std::vector<std::string>{"ombrelune.exe", "--x", "a b"}));
    EXPECT_EQ(m_wakes[0].working_directory, from_wide(std::filesystem::current_path().native()));
    EXPECT_EQ(m_wakes[0].thread, std::this_thread::get_id());
}

TEST_F(WindowsSingleInstanceTest, SecondCopyInAnotherProcessWakesTheFirstEachTime) {
    WindowsSingleInstance first(m_main.poster());
    auto role = first.acquire(m_key, {}, record_wakes());
    ASSERT_TRUE(role) << role.error().message();
    ASSERT_EQ(*role, InstanceRole::First);

    // The second argument holds a non-ASCII letter, a blank and quotation marks, so it has to
    // survive both the child's command line and the hand-over.
    for (const std::string argument : {"one", "tw\xC3\xB3 \"quoted\""}) {
        SCOPED_TRACE(argument);
        ombrelune::testing::ExitWatch watch;
        const std::vector<std::string> arguments = {"second-copy", m_key, argument};
        ASSERT_TRUE(start_process_detached(child_program(), arguments, watch.observer()));
        const auto ended = watch.wait();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->exit.exit_code, 10u) << "10: found the first copy and handed over";

        ASSERT_TRUE(m_main.run_one());
        ASSERT_FALSE(m_wakes.empty());
        // Wakes pile up over the rounds, so the newest is the one to compare; the count after the
        // loop shows that each child woke the first copy once.
        EXPECT_EQ(m_wakes.back().arguments, std::vector<std::string>{argument});
        EXPECT_FALSE(m_wakes.back().working_directory.empty());
    }
    EXPECT_EQ(m_wakes.size(), 2u);
}

TEST_F(WindowsSingleInstanceTest, LockEndsWithTheFirstCopyAndIsPerKey) {
    {
        WindowsSingleInstance first(m_main.poster());
        ASSERT_EQ(first.acquire(m_key, {}, record_wakes()), InstanceRole::First);

        WindowsSingleInstance other_application(m_main.poster());
        EXPECT_EQ(other_application.acquire(m_key + ".other", {}, record_wakes()),
                  InstanceRole::First);

        // Calling again on an object that already holds the key gives an error, neither First nor
        // Second.
        EXPECT_FALSE(first.acquire(m_key, {}, record_wakes())) << "acquire is called once";
    }
    // The first copy has ended: the next one to start is the first again.
    WindowsSingleInstance next(m_main.poster());
    EXPECT_EQ(next.acquire(m_key, {}, record_wakes()), InstanceRole::First);
    EXPECT_EQ(m_main.pending(), 0u);
    EXPECT_TRUE(m_wakes.empty());
}

// Stands in for another account's program that got hold of our names first: Wine runs every
// program as one user, so the other account is played by this process.
class Impostor {
  public:
    explicit Impostor(const std::string& key) {
        // An expectation is used because assertions that return cannot stand in a constructor; on
        // failure the names stay empty.
        auto names = instance_names(key);
        EXPECT_TRUE(names);
        if (names)
            m_names = *names;
    }
    ~Impostor() {
        // Both values are checked: null is the state before taking, after close_pipe() or when
        // CreateMutexW fails, while CreateNamedPipeW reports failure with INVALID_HANDLE_VALUE.
        for (HANDLE handle : {m_mutex, m_pipe})
            if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
    }
    void take_mutex() {
        // Created without owning it: that the name exists is what should make a copy started
        // afterwards take itself for a later one.
        m_mutex = CreateMutexW(nullptr, FALSE, m_names.mutex.c_str());
        ASSERT_NE(m_mutex, nullptr);
    }
    // A pipe of the name that anyone may open and that no one ever reads.
    void take_pipe() {
        // With a limit of one instance, further attempts to create a pipe of this name fail while
        // this handle is open.
        m_pipe = CreateNamedPipeW(m_names.pipe.c_str(), PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                  nullptr);
        ASSERT_NE(m_pipe, INVALID_HANDLE_VALUE);
    }
    // Leaves null behind, so the destructor does not close the handle a second time.
    void close_pipe() { CloseHandle(std::exchange(m_pipe, nullptr)); }
    const InstanceNames& names() const { return m_names; }

  private:
    InstanceNames m_names;
    HANDLE m_mutex = nullptr;
    HANDLE m_pipe = nullptr;
};

TEST_F(WindowsSingleInstanceTest, PipeLetsOnlyItsUserIn) {
    WindowsSingleInstance first(m_main.poster());
    ASSERT_EQ(first.acquire(m_key, {}, record_wakes()), InstanceRole::First);

    const auto names = instance_names(m_key);
    ASSERT_TRUE(names);
    // Asks for READ_CONTROL alone, which is enough to read the pipe's access list but gives no
    // right to read or write data.
    HANDLE pipe =
        CreateFileW(names->pipe.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The list returned in dacl points into descriptor, so descriptor is freed only after the
    // loop. It is a copy, which is why the pipe can be closed straight away.
    const DWORD read = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &dacl, nullptr, &descriptor);
    CloseHandle(pipe);
    ASSERT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));

    // No DACL at all would let everyone in; each entry must grant, and only to this user.
    const auto user = process_user(GetCurrentProcessId());
    ASSERT_TRUE(user);
    ASSERT_NE(dacl, nullptr);
    // An empty list would let the loop below pass without checking anything.
    EXPECT_GT(dacl->AceCount, 0);
    for (WORD index = 0; index < dacl->AceCount; ++index) {
        SCOPED_TRACE(index);
        void* entry = nullptr;
        ASSERT_TRUE(GetAce(dacl, index, &entry));
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        // The type is settled before SidStart is used, because other kinds of entry are laid out
        // differently. In this kind the SID itself begins at that field, so the field's address is
        // the SID.
        ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        LPWSTR sid = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &sid));
        EXPECT_EQ(std::wstring(sid), *user);
        LocalFree(sid);
    }
    LocalFree(descriptor);
}

TEST_F(WindowsSingleInstanceTest, SecondCopyTellsNothingToAFirstCopyOfAnotherUser) {
    WindowsSingleInstance first(m_main.poster());
    ASSERT_EQ(first.acquire(m_key, {}, record_wakes()), InstanceRole::First);

    // Whom the server runs as is asked of the process that serves the pipe.
    std::atomic<unsigned long> asked_about{0};
    // The lookup passed in replaces the real question of whose process serves the pipe and answers
    // with a made-up user, so the mismatch can be played within one process.
    WindowsSingleInstance second(m_main.poster(), [&](unsigned long process_id) {
        asked_about = process_id;
        return std::optional<std::wstring>(L"S-1-5-21-1111111111-2222222222-3333333333-1001");
    });
    ::testing::internal::CaptureStderr();
    auto role = second.acquire(m_key, {"secret"}, record_wakes());
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(role) << role.error().message();
    EXPECT_EQ(*role, InstanceRole::First) << "it runs on as the only copy";
    // The first copy lives in this process, so this is the id the lookup must have been given.
    EXPECT_EQ(asked_about, GetCurrentProcessId());
    EXPECT_NE(said.find("another user"), std::string::npos) << said;

    // Nothing reached the first copy: a third copy's wake is the first to arrive.
    WindowsSingleInstance third(m_main.poster());
    // This copy uses the default lookup, which finds the same user, so its hand-over goes through.
    // Had "secret" been sent earlier, it would be first in the queue and the checks below would
    // see it.
    ASSERT_EQ(third.acquire(m_key, {"third"}, record_wakes()), InstanceRole::Second);
    ASSERT_TRUE(m_main.run_one());
    EXPECT_EQ(m_main.pending(), 0u);
    ASSERT_EQ(m_wakes.size(), 1u);
    EXPECT_EQ(m_wakes[0].arguments, std::vector<std::string>{"third"});
}

TEST_F(WindowsSingleInstanceTest, SecondCopyGivesUpOnAFirstCopyThatNeverReads) {
    Impostor impostor(m_key);
    impostor.take_mutex();
    impostor.take_pipe();

    // Given ten seconds, it answers; the minute here only keeps a hang from stalling the run.
    auto attempt = std::async(std::launch::async, [&] {
        WindowsSingleInstance second(m_main.poster());
        return second.acquire(m_key, {"later"}, record_wakes());
    });
    const bool answered = attempt.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    // This comes before any assertion that could leave the test: the future's destructor waits for
    // the task, so a copy still stuck would block there for good.
    impostor.close_pipe();  // frees a copy stuck on the pipe, so that the test can end
    EXPECT_TRUE(answered) << "the later copy waited for the pipe past its ten seconds";
    const auto role = attempt.get();
    // With a server that never reads, the result is an error and not the First role that a server
    // of another user leads to.
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error().message(), os_error_text(ERROR_TIMEOUT));
}

TEST_F(WindowsSingleInstanceTest, FirstCopyWhosePipeNameIsTakenRunsOnAndSaysSo) {
    Impostor impostor(m_key);
    // The mutex is left free, so the copy still wins the First role and fails only at creating its
    // pipe. That must not stop it; it has to name the pipe on stderr and carry on.
    impostor.take_pipe();

    WindowsSingleInstance first(m_main.poster());
    ::testing::internal::CaptureStderr();
    auto role = first.acquire(m_key, {}, record_wakes());
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(role) << role.error().message();
    EXPECT_EQ(*role, InstanceRole::First);
    EXPECT_NE(said.find(from_wide(impostor.names().pipe)), std::string::npos) << said;
    EXPECT_NE(said.find("running as the only copy"), std::string::npos) << said;
}

}  // namespace
}  // namespace ombrelune::platform::windows
