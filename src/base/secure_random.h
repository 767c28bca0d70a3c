#pragma once

// Random bytes from the operating system's secure source, for keys that must not be guessed.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrelune {

// `count` random bytes as lowercase hexadecimal text (2 * count characters). Fails with the
// operating system's text when the source cannot be read. Any thread.
Result<std::string> secure_random_hex(std::size_t count);

// Compares two texts in time that depends only on their lengths, not on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace ombrelune
