#include "platform/windows/single_instance.h"

#include <windows.h>
// The headers below need windows.h first.
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/os_error.h"
#include "base/utf16.h"

namespace ombrelune::platform::windows {

namespace {

// A later copy's message is a few hundred bytes; anything near this is not one of ours.
constexpr std::size_t kMessageLimit = 64 * 1024;
// How long a later copy keeps trying to reach the first, which may still be starting up.
constexpr ULONGLONG kConnectTimeoutMs = 10'000;
// How long the first copy waits for a connected copy to finish its message.
constexpr ULONGLONG kReadTimeoutMs = 5'000;

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    HANDLE get() const { return m_handle; }
    HANDLE release() { return std::exchange(m_handle, nullptr); }
    void reset() {
        if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
        m_handle = nullptr;
    }

  private:
    HANDLE m_handle = nullptr;
};

Result<std::wstring> user_sid_text() {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
        return fail(last_os_error_text());
    }
    Handle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return fail(last_os_error_text());
    }
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text))
        return fail(last_os_error_text());
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

// The key and the user's identifier; a backslash, which object names may not hold, becomes "_".
std::wstring object_name(const std::string& key, const std::wstring& sid) {
    std::wstring name = to_wide(key);
    std::replace(name.begin(), name.end(), L'\\', L'_');
    return name + L"." + sid;
}

std::string encode_message(const std::vector<std::string>& arguments,
                           const std::string& working_directory) {
    json::Value list = json::Value::array();
    for (const std::string& argument : arguments)
        list.push(argument);
    json::Value message = json::Value::object();
    message.set("arguments", std::move(list));
    message.set("working_directory", working_directory);
    return json::serialize(message);
}

struct WakeMessage {
    std::vector<std::string> arguments;
    std::string working_directory;
};

std::optional<WakeMessage> decode_message(std::string_view text) {
    auto value = json::parse(text);
    if (!value)
        return std::nullopt;
    const json::Value* arguments = value->find("arguments");
    const json::Value* folder = value->find("working_directory");
    if (arguments == nullptr || !arguments->is_array() || folder == nullptr ||
        !folder->is_string()) {
        return std::nullopt;
    }
    WakeMessage message;
    for (const json::Value& argument : *arguments->as_array()) {
        if (!argument.is_string())
            return std::nullopt;
        message.arguments.push_back(*argument.as_string());
    }
    message.working_directory = *folder->as_string();
    return message;
}

std::string current_directory() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::current_path(error);
    return error ? std::string() : from_wide(folder.native());
}

enum class Wait { Done, Stopped, TimedOut };

// Waits for an overlapped operation on `pipe`, or for `stop`, or for `timeout_ms`. An operation
// that did not finish is cancelled, and its end awaited, before returning: the OVERLAPPED must
// not be reused while the system may still write to it.
Wait wait_for(HANDLE pipe, OVERLAPPED& overlapped, HANDLE stop, DWORD timeout_ms) {
    const HANDLE events[] = {overlapped.hEvent, stop};
    const DWORD which = WaitForMultipleObjects(2, events, FALSE, timeout_ms);
    if (which == WAIT_OBJECT_0)
        return Wait::Done;
    CancelIoEx(pipe, &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
    return which == WAIT_OBJECT_0 + 1 ? Wait::Stopped : Wait::TimedOut;
}

// Reads one connected copy's message: everything until it closes its end. Answers nothing when
// the copy sends too much, takes too long, or the wait was stopped (then `stopped` is set).
std::optional<std::string> read_message(HANDLE pipe, OVERLAPPED& overlapped, HANDLE stop,
                                        bool& stopped) {
    const ULONGLONG deadline = GetTickCount64() + kReadTimeoutMs;
    std::string message;
    char buffer[4096];
    for (;;) {
        ResetEvent(overlapped.hEvent);
        if (!ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped)) {
            const DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE)
                return message;
            if (error != ERROR_IO_PENDING)
                return std::nullopt;
            const ULONGLONG now = GetTickCount64();
            const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
            const Wait wait = wait_for(pipe, overlapped, stop, left);
            if (wait == Wait::Stopped)
                stopped = true;
            if (wait != Wait::Done)
                return std::nullopt;
        }
        DWORD count = 0;
        if (!GetOverlappedResult(pipe, &overlapped, &count, FALSE)) {
            return GetLastError() == ERROR_BROKEN_PIPE ? std::optional(message) : std::nullopt;
        }
        message.append(buffer, count);
        if (message.size() > kMessageLimit)
            return std::nullopt;
    }
}

// The first copy's listening thread: one connection at a time, until `stop` is set.
void listen(HANDLE pipe, HANDLE stop, MainThreadPoster post, WakeHandler on_wake) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (event.get() == nullptr)
        return;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();

    for (;;) {
        ResetEvent(overlapped.hEvent);
        bool connected = ConnectNamedPipe(pipe, &overlapped) != FALSE;
        if (!connected) {
            const DWORD error = GetLastError();
            if (error == ERROR_PIPE_CONNECTED) {
                connected = true;
            } else if (error == ERROR_IO_PENDING) {
                if (wait_for(pipe, overlapped, stop, INFINITE) == Wait::Stopped)
                    return;
                DWORD ignored = 0;
                connected = GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) != FALSE;
            }
        }
        if (!connected) {
            // A client that came and went at once, or a fault of the pipe: reset it, and do not
            // spin should the fault persist.
            DisconnectNamedPipe(pipe);
            if (WaitForSingleObject(stop, 100) == WAIT_OBJECT_0)
                return;
            continue;
        }

        bool stopped = false;
        std::optional<std::string> text = read_message(pipe, overlapped, stop, stopped);
        DisconnectNamedPipe(pipe);
        if (stopped)
            return;
        if (!text)
            continue;
        std::optional<WakeMessage> message = decode_message(*text);
        if (!message)
            continue;
        try {
            post([on_wake, message = std::move(*message)]() mutable {
                on_wake(std::move(message.arguments), std::move(message.working_directory));
            });
        } catch (const std::exception&) {
            // A wake that cannot be queued is lost; the next one may fare better.
        }
    }
}

// A later copy: delivers the message to the first copy's pipe.
Result<void> send_message(const std::wstring& pipe_name, const std::string& message) {
    const ULONGLONG deadline = GetTickCount64() + kConnectTimeoutMs;
    Handle pipe;
    for (;;) {
        pipe = Handle(
            CreateFileW(pipe_name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (pipe.get() != INVALID_HANDLE_VALUE)
            break;
        pipe.release();
        const DWORD error = GetLastError();
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return fail(os_error(static_cast<int>(error)));
        if (error == ERROR_PIPE_BUSY) {
            // Another copy is talking to the first one; wait for our turn.
            WaitNamedPipeW(pipe_name.c_str(),
                           static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 1000)));
        } else if (error == ERROR_FILE_NOT_FOUND) {
            // The first copy holds the mutex but has not made its pipe yet.
            Sleep(50);
        } else {
            return fail(os_error(static_cast<int>(error)));
        }
    }

    std::size_t written = 0;
    while (written < message.size()) {
        DWORD count = 0;
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(message.size() - written, 64 * 1024));
        if (!WriteFile(pipe.get(), message.data() + written, chunk, &count, nullptr)) {
            return fail(last_os_error_text());
        }
        written += count;
    }
    // Returns once the first copy has read everything, so closing cannot lose the message.
    if (!FlushFileBuffers(pipe.get()))
        return fail(last_os_error_text());
    return {};
}

}  // namespace

struct WindowsSingleInstance::Listener {
    Handle pipe;
    Handle stop;
    std::thread thread;

    ~Listener() {
        SetEvent(stop.get());
        if (thread.joinable())
            thread.join();
    }
};

WindowsSingleInstance::WindowsSingleInstance(MainThreadPoster post) : m_post(std::move(post)) {}

WindowsSingleInstance::~WindowsSingleInstance() {
    m_listener.reset();
    if (m_mutex != nullptr)
        CloseHandle(static_cast<HANDLE>(m_mutex));
}

Result<InstanceRole> WindowsSingleInstance::acquire(const std::string& key,
                                                    std::vector<std::string> arguments,
                                                    WakeHandler on_wake) {
    if (m_mutex != nullptr)
        return fail("single instance already acquired");
    TRY_ASSIGN(const std::wstring sid, user_sid_text());
    const std::wstring name = object_name(key, sid);
    const std::wstring mutex_name = L"Local\\" + name;
    const std::wstring pipe_name = L"\\\\.\\pipe\\" + name;

    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    const DWORD error = GetLastError();
    if (mutex == nullptr && error != ERROR_ACCESS_DENIED)
        return fail(os_error(static_cast<int>(error)));
    if (mutex == nullptr || error == ERROR_ALREADY_EXISTS) {
        // Another copy holds it (one running with other rights is refused access to it).
        if (mutex != nullptr)
            CloseHandle(mutex);
        TRY(send_message(pipe_name, encode_message(arguments, current_directory())));
        return InstanceRole::Second;
    }
    m_mutex = mutex;

    Handle pipe(CreateNamedPipeW(
        pipe_name.c_str(),
        PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
        kMessageLimit, 0, nullptr));
    Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (pipe.get() == INVALID_HANDLE_VALUE || stop.get() == nullptr) {
        pipe.release();
        return InstanceRole::First;
    }
    auto listener = std::make_unique<Listener>();
    listener->pipe = std::move(pipe);
    listener->stop = std::move(stop);
    try {
        listener->thread = std::thread(listen, listener->pipe.get(), listener->stop.get(), m_post,
                                       std::move(on_wake));
    } catch (const std::exception&) {
        return InstanceRole::First;
    }
    m_listener = std::move(listener);
    return InstanceRole::First;
}

}  // namespace ombrelune::platform::windows
