#pragma once

// PatchStatus: the progress record of the patcher. It is the payload of every "game-patch"
// event and the answer of `patch_status`.

#include <cstdint>
#include <string>

#include "base/json.h"

namespace ombrelune {

struct PatchStatus {
    std::string state = "idle";  // idle, checking, verifying, downloading, ready, error, paused
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t files = 0;
    std::uint64_t files_done = 0;
    double speed = 0.0;
    std::string error{};
    std::string version{};
    std::uint64_t repaired = 0;

    friend bool operator==(const PatchStatus&, const PatchStatus&) = default;
};

// The JSON object with every member, in the fixed order; a speed that is not finite is null.
json::Value to_json(const PatchStatus& status);

}  // namespace ombrelune
