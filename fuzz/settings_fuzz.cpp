// Feeds arbitrary bytes to the settings loader. Whatever the text, the loader must answer a valid
// record, and the file the shell would write for that record must read back as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ombrelune;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Settings settings = settings_from_file_text(text);
    if (!(sanitize_settings(settings) == settings))
        std::abort();
    if (!(settings_from_file_text(settings_file_text(settings)) == settings))
        std::abort();
    return 0;
}
