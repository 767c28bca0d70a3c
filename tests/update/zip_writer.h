#pragma once

// Builds zip archives in memory for tests (deflated entries, in the order given).

#include <string>
#include <utility>
#include <vector>

namespace ombrelune::update::testing {

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace ombrelune::update::testing
