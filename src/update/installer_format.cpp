// The only file that includes libzip's header.
#include "update/installer_format.h"

#include <zip.h>

#include <memory>
#include <optional>

namespace ombrelune::update {

namespace {

constexpr std::string_view kCompoundFileSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

std::optional<InstallerKind> kind_of(std::string_view bytes) {
    if (bytes.starts_with("MZ"))
        return InstallerKind::Program;
    if (bytes.starts_with(kCompoundFileSignature))
        return InstallerKind::Package;
    return std::nullopt;
}

bool is_zip(std::string_view bytes) {
    return bytes.starts_with(std::string_view("PK\x03\x04", 4)) ||
           bytes.starts_with(std::string_view("PK\x05\x06", 4)) ||
           bytes.starts_with(std::string_view("PK\x07\x08", 4));
}

bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size())
        return false;
    name.remove_prefix(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c =
            name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != suffix[i])
            return false;
    }
    return true;
}

tl::unexpected<Error> invalid_format() {
    return fail(std::string(kInvalidInstallerFormat));
}

struct ArchiveCloser {
    // Read-only: discard, never write anything back.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The bytes of the first entry named like an installer, or nothing when there is none or it
// cannot be read whole within `max_size`.
std::optional<std::string> extract_installer_entry(const std::string& archive_bytes,
                                                   std::size_t max_size) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source =
        zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return std::nullopt;
    }
    std::unique_ptr<zip_t, ArchiveCloser> archive(
        zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    zip_error_fini(&error);
    if (!archive) {
        // Only a successful open takes the source over.
        zip_source_free(source);
        return std::nullopt;
    }

    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(index), 0);
        if (name == nullptr ||
            (!ends_with_ignoring_case(name, ".exe") && !ends_with_ignoring_case(name, ".msi")))
            continue;
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
            ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > max_size))
            return std::nullopt;
        std::unique_ptr<zip_file_t, FileCloser> file(
            zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
        if (!file)
            return std::nullopt;
        // The declared size may lie; stop at the limit whatever the entry inflates to.
        std::string bytes;
        char buffer[64 * 1024];
        while (true) {
            zip_int64_t read = zip_fread(file.get(), buffer, sizeof buffer);
            if (read < 0)
                return std::nullopt;
            if (read == 0)
                break;
            if (bytes.size() + static_cast<std::size_t>(read) > max_size)
                return std::nullopt;
            bytes.append(buffer, static_cast<std::size_t>(read));
        }
        return bytes;
    }
    return std::nullopt;
}

}  // namespace

std::string_view installer_extension(InstallerKind kind) {
    switch (kind) {
        case InstallerKind::Program:
            return ".exe";
        case InstallerKind::Package:
            return ".msi";
        case InstallerKind::DebianPackage:
            return ".deb";
    }
    return ".exe";
}

Result<Installer> recognise_installer(std::string download, std::size_t max_size,
                                      platform::PackageKind package_kind) {
    if (download.size() > max_size)
        return invalid_format();
    if (package_kind == platform::PackageKind::DebianPackage) {
        // The "ar" signature, then the first member's name: dpkg requires that member to be
        // "debian-binary" (its name field padded with spaces, or ended by "/" as GNU ar writes).
        constexpr std::string_view kDebianStart = "!<arch>\ndebian-binary";
        if (!download.starts_with(kDebianStart))
            return invalid_format();
        return Installer{InstallerKind::DebianPackage, std::move(download)};
    }
    if (std::optional<InstallerKind> kind = kind_of(download))
        return Installer{*kind, std::move(download)};
    if (!is_zip(download))
        return invalid_format();
    std::optional<std::string> entry = extract_installer_entry(download, max_size);
    if (!entry)
        return invalid_format();
    std::optional<InstallerKind> kind = kind_of(*entry);
    if (!kind)
        return invalid_format();
    return Installer{*kind, std::move(*entry)};
}

}  // namespace ombrelune::update
