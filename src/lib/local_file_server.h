#pragma once

// The local file server: answers the main web view's requests to the game site from the
// content-addressed copy kept by the patcher, so that the game loads from disk whenever a
// verified copy exists. Every request it does not answer goes to the network unchanged; it never
// answers with an error of its own.
//
// What may be answered is what the last published install record lists (PatchStore::served),
// read afresh at every request. A stored file is hashed once per change: after its content has
// matched its hash, its length and last-write time go into PatchStore's `verified` cache and
// later requests compare only those. A stored file whose content does not match its hash is
// deleted, so that the next patch run downloads it again.
//
// Threads: everything here runs on the thread that owns the web view (the main thread), but for
// the streams of large files, which the port reads on threads of its choosing. Patch runs and
// clearing change the store and the stored files from other threads at any time; each step works
// with what it reads, and no lock is held across a read of the disk or a hash.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "game/patch_store.h"
#include "platform/platform.h"

namespace ombrelune {

// A stored file larger than this is never answered: no valid manifest lists one (sizes stay
// below 256 MiB). The patch run replaces it, since its length differs from the manifest's.
inline constexpr std::uint64_t kLargestServedFile = std::uint64_t{1} << 28;

// A stored file larger than this is not read whole on the request's thread (the window's main
// thread, on the desktop ports): its answer is a stream over the open file, which the port checks
// against its hash (the first time) and reads where it chooses, a piece at a time. Reading and
// hashing one MiB takes about a millisecond, well inside a frame; a file of a hundred MiB would
// hold the window up for a tenth of a second and more, and sit whole in memory.
inline constexpr std::uint64_t kStreamedFileSize = std::uint64_t{1} << 20;

// An answer from disk: the stored file, whole or as a stream (above kStreamedFileSize), its
// length and the content type for its path.
struct LocalResponse {
    std::variant<std::string, std::shared_ptr<platform::BodyStream>> body;
    std::uint64_t length = 0;
    std::string_view content_type;  // one of content_type_for's static texts
};

// Registers the request filter for `site_origin` + "/*" (every kind of request) on the main
// window's web view, with a handler that runs serve_local_request against `store`. Once, at
// start-up, on the main thread; the handler stays for the life of the web view. Fails as
// Window::add_request_filter does.
Result<void> attach_local_file_server(const std::shared_ptr<platform::Window>& window,
                                      std::shared_ptr<PatchStore> store, std::string site_origin);

// The request handler: a GET request that route_local_request answers gets status 200, reason
// "OK", the header text of local_response_headers and the stored file as its body. Any other
// method, and every request route_local_request leaves alone, gets nothing: the web view then
// loads it from the network. Main thread.
std::optional<platform::WebResponse> serve_local_request(const std::shared_ptr<PatchStore>& store,
                                                         std::string_view site_origin,
                                                         const platform::WebRequest& request);

// Decides one request address and, when it names a verified stored file, reads it (or opens it,
// for a stream, whose own check deletes it when damaged). Nothing means the request is left to
// the network: an address outside `site_origin`, a path that is malformed, excluded,
// version-gated without the installed game value, not installed, or whose stored file is missing,
// unreadable, too large or damaged (a damaged one is deleted). Main thread (or any one thread at
// a time per store); a stream's calls may come from any thread.
std::optional<LocalResponse> route_local_request(const std::shared_ptr<PatchStore>& store,
                                                 std::string_view site_origin,
                                                 std::string_view address);

// The routing decision without the disk: the decoded path (after "index.html" is added to a
// path ending in "/") that route_local_request looks up in `served`, or nothing when the
// address is refused before that. Reads the store's game value only for version-gated paths.
// Any thread.
std::optional<std::string> local_request_path(const PatchStore& store, std::string_view site_origin,
                                              std::string_view address);

// The content type for a decoded request path, by the text after its last "." compared
// case-sensitively; "application/octet-stream" for anything unknown.
std::string_view content_type_for(std::string_view path);

// The response header text: lines separated by CR LF, no trailing line break. An HTML content
// type also gets the Content-Security-Policy line.
std::string local_response_headers(std::string_view content_type, std::uint64_t body_length,
                                   std::string_view site_origin);

}  // namespace ombrelune
