#include "driver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace ombrelune::testing {

DriverProcess::DriverProcess(const std::vector<std::string>& arguments) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::vector<std::string> copies;
    copies.push_back(OMBRELUNE_HEADLESS_PATH);
    copies.insert(copies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int error = posix_spawn(&pid, OMBRELUNE_HEADLESS_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (error != 0) {
        ::close(input[1]);
        ::close(output[0]);
        throw std::runtime_error("cannot start " + std::string(OMBRELUNE_HEADLESS_PATH));
    }
    m_pid = pid;
    m_input = input[1];
    m_output = output[0];
}

DriverProcess::~DriverProcess() {
    close_input();
    if (m_pid > 0)
        wait();
    if (m_output >= 0)
        ::close(m_output);
}

void DriverProcess::send(const json::Value& request) {
    std::string line = json::serialize(request) + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(m_input, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("writing to the driver failed");
        written += static_cast<std::size_t>(n);
    }
}

std::optional<json::Value> DriverProcess::next(std::chrono::seconds patience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        if (std::size_t end = m_buffer.find('\n'); end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            auto value = json::parse(line);
            if (!value)
                throw std::runtime_error("driver wrote a line that is not JSON: " + line);
            return *value;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd descriptor{m_output, POLLIN, 0};
        int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char chunk[4096];
        ssize_t n = ::read(m_output, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<json::Value> DriverProcess::reply(std::uint64_t id) {
    while (auto line = next()) {
        const json::Value* found = line->find("id");
        if (found != nullptr && found->as_u64() == id)
            return line;
        m_skipped.push_back(std::move(*line));
    }
    return std::nullopt;
}

std::optional<json::Value> DriverProcess::call(std::uint64_t id, const std::string& name) {
    send(json::Value::object().set("id", id).set("call", name).set("args", json::Value::object()));
    return reply(id);
}

void DriverProcess::close_input() {
    if (m_input >= 0) {
        ::close(m_input);
        m_input = -1;
    }
}

int DriverProcess::wait() {
    // A hung child is killed after two minutes, so that no test waits forever and no child
    // outlives its test; a normal end is reported as it came.
    for (int i = 0; i < 1200 && !m_exit_code; ++i) {
        int status = 0;
        pid_t ended = ::waitpid(m_pid, &status, WNOHANG);
        if (ended == m_pid)
            m_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        else if (ended < 0 && errno != EINTR)
            m_exit_code = -1;
        else
            ::usleep(100 * 1000);
    }
    if (!m_exit_code) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_exit_code = -1;
    }
    return *m_exit_code;
}

}  // namespace ombrelune::testing
