#pragma once

// Runs ombrelune-headless as a child process for black-box tests: JSON lines in through its
// standard input, JSON lines out of its standard output, and its exit code.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fixtures/child_process.h"

namespace ombrelune::testing {

class DriverProcess {
  public:
    // Starts the driver with `arguments` (the program name is added). Throws std::runtime_error
    // when it cannot be started.
    explicit DriverProcess(const std::vector<std::string>& arguments);
    // Closes standard input and waits for the process (see ChildProcess).
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // Writes one line to the driver's standard input.
    void send(const json::Value& request);
    // The next line of standard output as JSON; nothing at the end of output, or when no line
    // arrives within `patience` (a hang guard, not a measurement).
    std::optional<json::Value> next(std::chrono::seconds patience = std::chrono::seconds(120));
    // Reads lines until one whose "id" is `id` (lines before it are kept in skipped()).
    std::optional<json::Value> reply(std::uint64_t id);
    // Sends {"id":ID,"call":NAME,"args":{}} and waits for its reply.
    std::optional<json::Value> call(std::uint64_t id, const std::string& name);

    // Closes standard input (end of requests).
    void close_input();
    // Waits for the process to end and answers its exit code; -1 when it ended by a signal or
    // had to be killed because it did not end within two minutes.
    int wait();

    const std::vector<json::Value>& skipped() const { return m_skipped; }

  private:
    fixtures::ChildProcess m_child;
    std::vector<json::Value> m_skipped;
};

}  // namespace ombrelune::testing
