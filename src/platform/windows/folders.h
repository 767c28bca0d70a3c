#pragma once

// The user's folders on Windows: the known folders for roaming and local application data
// (SHGetKnownFolderPath) and the temporary folder (GetTempPathW).

#include "platform/platform.h"

namespace ombrelune::platform::windows {

// Each folder is absent when the system cannot name it. Any thread.
Folders windows_folders();

}  // namespace ombrelune::platform::windows
