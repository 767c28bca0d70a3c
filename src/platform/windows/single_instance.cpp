#include "platform/windows/single_instance.h"

#include <windows.h>
// The headers below need windows.h first.
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
// How long a later copy keeps trying to reach the first, which may still be starting up, and to
// have its message taken.
constexpr ULONGLONG kConnectTimeoutMs = 10'000;
// How long the first copy waits for a connected copy to finish its message, and to go once it
// has its answer.
constexpr ULONGLONG kReadTimeoutMs = 5'000;
// The first copy's answer once the wake is queued.
constexpr std::string_view kAcknowledgement = "ok";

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

// The user of a process, as security identifier text.
Result<std::wstring> process_user_text(HANDLE process) {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token)) {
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

Result<std::wstring> user_sid_text() {
    return process_user_text(GetCurrentProcess());
}

struct LocalFreeDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// Full access for the user `sid` and for no one else: another account can neither connect to
// the pipe nor make an instance of it while it exists. Protected, so nothing is inherited.
Result<SecurityDescriptor> owner_only(const std::wstring& sid) {
    const std::wstring text = L"D:P(A;;GA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return fail(last_os_error_text());
    }
    return SecurityDescriptor(descriptor);
}

// The key and the user's identifier; a backslash, which object names may not hold, becomes "_".
InstanceNames names_of(const std::string& key, const std::wstring& sid) {
    std::wstring name = to_wide(key);
    std::replace(name.begin(), name.end(), L'\\', L'_');
    name += L"." + sid;
    return InstanceNames{L"Local\\" + name, L"\\\\.\\pipe\\" + name};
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

DWORD left_until(ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// Waits for an overlapped operation on `pipe`, or for `stop` (when given), or for `timeout_ms`.
// An operation that did not finish is cancelled, and its end awaited, before returning: the
// OVERLAPPED must not be reused while the system may still write to it.
Wait wait_for(HANDLE pipe, OVERLAPPED& overlapped, HANDLE stop, DWORD timeout_ms) {
    const HANDLE events[] = {overlapped.hEvent, stop};
    const DWORD which = WaitForMultipleObjects(stop != nullptr ? 2 : 1, events, FALSE, timeout_ms);
    if (which == WAIT_OBJECT_0)
        return Wait::Done;
    CancelIoEx(pipe, &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
    return which == WAIT_OBJECT_0 + 1 ? Wait::Stopped : Wait::TimedOut;
}

// How one read or write on an overlapped pipe handle ended.
struct Transfer {
    DWORD error = ERROR_SUCCESS;  // ERROR_MORE_DATA: a message continues beyond the buffer
    DWORD count = 0;
    Wait wait = Wait::Done;
};

// Reads into `buffer` (or writes it, when `write` is set) and waits for the end, at most until
// `deadline` or `stop`.
Transfer transfer(HANDLE pipe, OVERLAPPED& overlapped, HANDLE stop, ULONGLONG deadline,
                  char* buffer, DWORD size, bool write) {
    Transfer result;
    ResetEvent(overlapped.hEvent);
    const BOOL done = write ? WriteFile(pipe, buffer, size, nullptr, &overlapped)
                            : ReadFile(pipe, buffer, size, nullptr, &overlapped);
    if (!done) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
            result.error = error;
            return result;
        }
        if (error == ERROR_IO_PENDING) {
            result.wait = wait_for(pipe, overlapped, stop, left_until(deadline));
            if (result.wait != Wait::Done)
                return result;
        }
    }
    if (!GetOverlappedResult(pipe, &overlapped, &result.count, FALSE))
        result.error = GetLastError();
    return result;
}

// Reads one connected copy's message, which ends with its last write. Answers nothing when the
// copy sends too much, takes too long, goes before it is done, or the wait was stopped (then
// `stopped` is set).
std::optional<std::string> read_message(HANDLE pipe, OVERLAPPED& overlapped, HANDLE stop,
                                        bool& stopped) {
    const ULONGLONG deadline = GetTickCount64() + kReadTimeoutMs;
    std::string message;
    char buffer[4096];
    for (;;) {
        const Transfer read =
            transfer(pipe, overlapped, stop, deadline, buffer, sizeof buffer, false);
        if (read.wait == Wait::Stopped)
            stopped = true;
        if (read.wait != Wait::Done)
            return std::nullopt;
        if (read.error != ERROR_SUCCESS && read.error != ERROR_MORE_DATA)
            return std::nullopt;
        message.append(buffer, read.count);
        if (message.size() > kMessageLimit)
            return std::nullopt;
        if (read.error == ERROR_SUCCESS)
            return message;
    }
}

// Answers a copy whose wake is queued, then gives it until it closes its end to read the answer:
// disconnecting earlier would throw the unread answer away. Sets `stopped` as above.
void acknowledge(HANDLE pipe, OVERLAPPED& overlapped, HANDLE stop, bool& stopped) {
    const ULONGLONG deadline = GetTickCount64() + kReadTimeoutMs;
    std::string answer(kAcknowledgement);
    const Transfer write = transfer(pipe, overlapped, stop, deadline, answer.data(),
                                    static_cast<DWORD>(answer.size()), true);
    stopped = write.wait == Wait::Stopped;
    if (write.wait != Wait::Done || write.error != ERROR_SUCCESS)
        return;
    char rest[64];
    for (;;) {
        const Transfer read = transfer(pipe, overlapped, stop, deadline, rest, sizeof rest, false);
        stopped = read.wait == Wait::Stopped;
        if (read.wait != Wait::Done ||
            (read.error != ERROR_SUCCESS && read.error != ERROR_MORE_DATA)) {
            return;
        }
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
        std::optional<WakeMessage> message;
        if (text)
            message = decode_message(*text);
        if (message) {
            try {
                post([on_wake, message = std::move(*message)]() mutable {
                    on_wake(std::move(message.arguments), std::move(message.working_directory));
                });
                acknowledge(pipe, overlapped, stop, stopped);
            } catch (const std::exception&) {
                // A wake that cannot be queued is lost, and not acknowledged; the next one may
                // fare better.
            }
        }
        DisconnectNamedPipe(pipe);
        if (stopped)
            return;
    }
}

enum class Delivery { Delivered, NotOurs };

// A later copy: delivers the message to the first copy's pipe and waits for its answer, all
// within ten seconds of the start. NotOurs, having sent nothing, when the pipe's server runs as
// another user.
Result<Delivery> send_message(const std::wstring& pipe_name, const std::wstring& user,
                              const ProcessUserLookup& server_user, std::string message) {
    const ULONGLONG deadline = GetTickCount64() + kConnectTimeoutMs;
    Handle pipe;
    for (;;) {
        // Identification only: the server may learn who we are but cannot act as us.
        pipe = Handle(CreateFileW(
            pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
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

    // Whoever made the pipe first owns its name, and names can be guessed: our arguments and
    // working folder go only to a process of our own user.
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe.get(), &server))
        return fail(last_os_error_text());
    if (server_user(server) != user)
        return Delivery::NotOurs;

    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (event.get() == nullptr)
        return fail(last_os_error_text());
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();

    if (message.size() > kMessageLimit)
        return fail(os_error(ERROR_INVALID_PARAMETER));
    // One write is one message on this pipe: the first copy knows the end by it.
    const Transfer write = transfer(pipe.get(), overlapped, nullptr, deadline, message.data(),
                                    static_cast<DWORD>(message.size()), true);
    if (write.wait == Wait::TimedOut)
        return fail(os_error(ERROR_TIMEOUT));
    if (write.error != ERROR_SUCCESS)
        return fail(os_error(static_cast<int>(write.error)));

    // The answer comes once the wake is queued; a first copy that never reads or never answers
    // is given up on at the deadline.
    std::string answer;
    char buffer[16];
    while (answer.size() < kAcknowledgement.size()) {
        const Transfer read =
            transfer(pipe.get(), overlapped, nullptr, deadline, buffer, sizeof buffer, false);
        if (read.wait == Wait::TimedOut)
            return fail(os_error(ERROR_TIMEOUT));
        if (read.error != ERROR_SUCCESS && read.error != ERROR_MORE_DATA)
            return fail(os_error(static_cast<int>(read.error)));
        answer.append(buffer, read.count);
    }
    if (answer != kAcknowledgement)
        return fail(os_error(ERROR_INVALID_DATA));
    return Delivery::Delivered;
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

Result<InstanceNames> instance_names(const std::string& key) {
    TRY_ASSIGN(const std::wstring sid, user_sid_text());
    return names_of(key, sid);
}

std::optional<std::wstring> process_user(unsigned long process_id) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    if (process.get() == nullptr)
        return std::nullopt;
    auto user = process_user_text(process.get());
    if (!user)
        return std::nullopt;
    return std::move(*user);
}

WindowsSingleInstance::WindowsSingleInstance(MainThreadPoster post, ProcessUserLookup server_user)
    : m_post(std::move(post)), m_server_user(std::move(server_user)) {}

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
    const InstanceNames names = names_of(key, sid);
    const std::wstring& mutex_name = names.mutex;
    const std::wstring& pipe_name = names.pipe;

    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    const DWORD error = GetLastError();
    if (mutex == nullptr && error != ERROR_ACCESS_DENIED)
        return fail(os_error(static_cast<int>(error)));
    if (mutex == nullptr || error == ERROR_ALREADY_EXISTS) {
        // Another copy holds it (one running with other rights is refused access to it).
        if (mutex != nullptr)
            CloseHandle(mutex);
        TRY_ASSIGN(const Delivery delivery,
                   send_message(pipe_name, sid, m_server_user,
                                encode_message(arguments, current_directory())));
        if (delivery == Delivery::Delivered)
            return InstanceRole::Second;
        // Not a copy of ours: we cannot reach our own first copy, if there is one, so this one
        // runs on its own.
        std::fprintf(stderr,
                     "ombrelune: %s is served by another user's program; running as the only "
                     "copy\n",
                     from_wide(pipe_name).c_str());
        return InstanceRole::First;
    }
    m_mutex = mutex;

    auto descriptor = owner_only(sid);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor ? descriptor->get() : nullptr,
                                   FALSE};
    Handle pipe;
    if (descriptor) {
        pipe = Handle(CreateNamedPipeW(
            pipe_name.c_str(),
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
            64, kMessageLimit, 0, &attributes));
    }
    if (!descriptor || pipe.get() == INVALID_HANDLE_VALUE) {
        // Most likely another program made a pipe of this name first.
        const std::string why = descriptor ? last_os_error_text() : descriptor.error().message();
        pipe.release();
        std::fprintf(stderr,
                     "ombrelune: cannot make the pipe %s: %s; running as the only copy, which "
                     "later copies cannot reach\n",
                     from_wide(pipe_name).c_str(), why.c_str());
        return InstanceRole::First;
    }
    Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (stop.get() == nullptr)
        return InstanceRole::First;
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
