#pragma once

// A response body handed to WebKit in pieces small enough to reach the web process inside one
// message.

#include <gio/gio.h>

namespace ombrelune::platform::gtk {

// WebKit reads a custom-scheme answer 8 KiB at a time and sends each piece to the web process as
// a message of its own. A message over 4 KiB does not go down the socket: it gets a shared-memory
// file of its own, created, mapped and unmapped in both processes, and every unmapping interrupts
// the other cores to flush their address-translation caches. Pieces of this size leave room for
// the message's own fields and go down the socket as they are. On the demo game page (4 MiB of
// data blocks among a few hundred small files) this took close to a tenth off the time to load it
// from disk.
inline constexpr gsize kInlinePieceSize = 3840;

// A new stream over `bytes` (it takes a reference of its own) whose every read, blocking or not,
// gives at most kInlinePieceSize bytes: a memory stream otherwise, pollable and never blocking.
// The caller owns the returned reference.
GInputStream* new_piece_stream(GBytes* bytes);

}  // namespace ombrelune::platform::gtk
