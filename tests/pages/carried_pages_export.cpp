// Writes the carried files, exactly as the program embeds them, into a folder, and prints on
// standard output what the local asset origin sends with them:
//   {"csp":"...","files":[{"path":"/index.html","type":"text/html; charset=utf-8"}, ...]}
// The page tests serve that folder on loopback, so the browser sees the program's own bytes,
// content types and Content-Security-Policy.
//   usage: carried_pages_export <folder> <game site origin>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "carried_pages/carried_pages.h"

namespace {

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: carried_pages_export <folder> <game site origin>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);

    std::string manifest =
        "{\"csp\":" + json_string(ombrelune::carried_pages_csp(argv[2])) + ",\"files\":[";
    bool first = true;
    for (const auto& file : ombrelune::carried_files()) {
        std::ofstream out(folder / std::filesystem::path(file.path).filename(), std::ios::binary);
        out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "carried_pages_export: cannot write %.*s\n",
                         static_cast<int>(file.path.size()), file.path.data());
            return 1;
        }
        if (!first)
            manifest += ',';
        first = false;
        manifest += "{\"path\":" + json_string(file.path) +
                    ",\"type\":" + json_string(file.content_type) + "}";
    }
    manifest += "]}\n";
    std::fputs(manifest.c_str(), stdout);
    return 0;
}
