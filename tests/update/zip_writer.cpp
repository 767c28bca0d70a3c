// The test side's only user of libzip for writing.
#include "zip_writer.h"

#include <zip.h>

#include <cstdlib>
#include <iostream>

namespace ombrelune::update::testing {

namespace {

[[noreturn]] void die(const char* what) {
    std::cerr << "zip writer: " << what << '\n';
    std::abort();
}

}  // namespace

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    // libzip removes an archive left empty on close; an empty archive is just its end record.
    if (entries.empty())
        return std::string("PK\x05\x06", 4) + std::string(18, '\0');
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr)
        die("buffer");
    zip_source_keep(buffer);  // read it back after the archive is closed
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr)
        die("open");
    for (const auto& [name, data] : entries) {
        zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
        if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0)
            die("add");
    }
    if (zip_close(archive) != 0)
        die("close");
    std::string bytes;
    if (zip_source_open(buffer) != 0)
        die("reopen");
    char chunk[4096];
    zip_int64_t read = 0;
    while ((read = zip_source_read(buffer, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<std::size_t>(read));
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

}  // namespace ombrelune::update::testing
