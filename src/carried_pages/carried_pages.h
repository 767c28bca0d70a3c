#pragma once

// The carried pages: the entry page, the notice page and their script, stylesheet and images,
// embedded into the program at build time from shell/ and served at the local asset origin.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrelune {

struct CarriedFile {
    std::string_view path;          // "/index.html"
    std::string_view content_type;  // "text/html; charset=utf-8"
    std::string_view bytes;         // the file's exact content; lives for the whole process
};

// The carried file served at `path`, an absolute path without query or fragment ("/shell.js").
// Matching is exact: "/", "/INDEX.HTML", "/./index.html" and every path not carried give nullopt.
// Any thread may call it.
std::optional<CarriedFile> find_carried_file(std::string_view path);

// Every carried file, sorted by path. Any thread may call it.
std::span<const CarriedFile> carried_files();

// The Content-Security-Policy sent with every carried file. `site_origin` is the game site's
// serialised https origin ("https://ombrelune.com.br"); it is admitted to connect-src only when it
// has that form, so a malformed value can never add sources or directives (the policy then admits
// no game site at all). Any thread may call it.
std::string carried_pages_csp(std::string_view site_origin);

namespace detail {

// Defined by the code generated from shell/ (cmake/EmbedFiles.cmake).
std::span<const CarriedFile> embedded_carried_files();

}  // namespace detail

}  // namespace ombrelune
