/*
 * Exchanges one JSON value per line with a child process, matching replies to requests by id and
 * setting aside the lines that come before a match. Failed writes and malformed output throw;
 * silence or end of output gives an empty result.
 */
#include "driver_process.h"

#include <stdexcept>

namespace ombrelune::testing {

DriverProcess::DriverProcess(const std::vector<std::string>& arguments)
    : m_child(OMBRELUNE_HEADLESS_PATH, arguments) {}

DriverProcess::~DriverProcess() = default;

void DriverProcess::send(const json::Value& request) {
    if (!m_child.write(json::serialize(request) + "\n"))
        throw std::runtime_error("writing to the driver failed");
}

std::optional<json::Value> DriverProcess::next(std::chrono::seconds patience) {
    auto line = m_child.read_line(patience);
    if (!line)
        return std::nullopt;
    auto value = json::parse(*line);
    if (!value)
        throw std::runtime_error("driver wrote a line that is not JSON: " + *line);
    return *value;
}

std::optional<json::Value> DriverProcess::reply(std::uint64_t id) {
    // Each line read gets the full default patience, so unrelated output prolongs the total wait.
    while (auto line = next()) {
        const json::Value* found = line->find("id");
        if (found != nullptr && found->as_u64() == id)
            return line;
        // A reply set aside here is not looked at again by a later search, so ask for ids in the
        // order their replies arrive.
        m_skipped.push_back(std::move(*line));
    }
    return std::nullopt;
}

std::optional<json::Value> DriverProcess::call(std::uint64_t id, const std::string& name) {
    send(json::Value::object().set("id", id).set("call", name).set("args", json::Value::object()));
    return reply(id);
}

void DriverProcess::close_input() {
    m_child.close_input();
}

int DriverProcess::wait() {
    return m_child.wait();
}

}  // namespace ombrelune::testing
