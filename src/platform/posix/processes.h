#pragma once

// Process services of the Linux ports: the default-browser hand-off and the list of running
// processes' names.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace ombrelune::platform::posix {

// Starts `program` (looked up on PATH when it names no folder) with `arguments`, and waits for it
// on a detached thread of its own, ignoring how it ends. Returns at once; fails with the operating
// system's text when the program cannot be started. Any thread.
Result<void> start_program(const std::string& program, const std::vector<std::string>& arguments);

// Starts `program` (looked up on PATH; "xdg-open" hands an address to the user's default
// browser) with `address` as its one argument, and waits for it on a detached thread of its
// own, ignoring how it ends. Returns at once; fails with the operating system's text when the
// program cannot be started. Any thread.
Result<void> open_in_browser(const std::string& address, const std::string& program = "xdg-open");

// The executable names of the processes listed under `proc_root` (the /proc file system): the
// last component of each process's first argument, split at "/" and at "\" so that programs run
// through a Windows compatibility layer show their own names; for processes without arguments
// (kernel threads) the short name the kernel keeps. Only processes that could touch the game
// are listed: those of `user` (this process's user by default) and the administrator's (root);
// another account's cannot. Processes that end while being read are skipped. Fails with the
// operating system's text when `proc_root` cannot be listed. Any thread.
Result<std::vector<std::string>> running_process_names(
    const std::filesystem::path& proc_root = "/proc", uid_t user = ::geteuid());

}  // namespace ombrelune::platform::posix
