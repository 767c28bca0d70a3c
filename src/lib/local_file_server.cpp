#include "lib/local_file_server.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "crypto/sha256.h"
#include "routes/local_routes.h"

namespace ombrelune {

namespace {

// Sent with every HTML page served from disk: the page may load only from its own origin (plus
// inline styles, data: images and fonts, blob: media and images), and nothing may frame it.
constexpr std::string_view kHtmlPolicyLine =
    "\r\nContent-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; font-src 'self' data:; "
    "connect-src 'self'; worker-src 'self'; object-src 'none'; base-uri 'self'; form-action "
    "'self'; frame-ancestors 'none'";

// While hashing, the file is read in pieces this large and each piece is hashed at once, while
// it is still in the processor's cache: one pass over the file gives both the body and its hash.
constexpr std::size_t kHashedPiece = 128 * 1024;

std::span<std::byte> writable_bytes(std::string& text, std::size_t offset, std::size_t length) {
    return {reinterpret_cast<std::byte*>(text.data()) + offset, length};
}

// A stored file opened for an answer, with what its stamp says.
struct OpenedFile {
    std::filesystem::path path;
    InputFile file;
    FileStamp stamp;
    bool known = false;  // the cache says this very file (same length, last-write time) is sound

    VerifiedStamp seen() const {
        return VerifiedStamp{stamp.size, static_cast<std::int64_t>(stamp.modified)};
    }
};

std::optional<OpenedFile> open_stored_file(const PatchStore& store, std::string_view hash) {
    if (!is_hash_text(hash))
        return std::nullopt;
    std::filesystem::path path = store.files_dir() / hash;
    auto file = InputFile::open(path, AtLink::Refuse);
    if (!file)
        return std::nullopt;
    // The stamp of the open file, not of the name: it describes exactly the bytes read below,
    // even if a patch run renames a new file over the name meanwhile.
    const auto stamp = file->stamp();
    if (!stamp || stamp->size > kLargestServedFile)
        return std::nullopt;
    OpenedFile opened{std::move(path), std::move(*file), *stamp, false};
    opened.known = store.verified(hash) == opened.seen();
    return opened;
}

// Records the outcome of hashing `opened`: into the cache when sound; when damaged, out of it and
// off the disk, so that the next patch run finds it missing and fetches it again. Only if the
// name still holds the file that was read, so that a good copy a patch run has just renamed into
// place survives.
bool settle_check(PatchStore& store, std::string_view hash, const OpenedFile& opened,
                  std::string_view content_hash) {
    if (content_hash == hash) {
        store.set_verified(hash, opened.seen());
        return true;
    }
    if (const auto now = file_stamp(opened.path); now && *now == opened.stamp)
        (void)remove_file(opened.path);
    store.forget_verified(hash);
    return false;
}

// The stored file read whole; checked against its hash unless the cache knows it.
std::optional<std::string> read_whole(PatchStore& store, std::string_view hash, OpenedFile opened) {
    const auto size = static_cast<std::size_t>(opened.stamp.size);
    std::string body;
    body.resize(size);
    std::optional<Sha256> hasher;
    if (!opened.known)
        hasher.emplace();
    std::size_t done = 0;
    while (done < size) {
        const std::size_t wanted = hasher ? std::min(kHashedPiece, size - done) : size - done;
        const auto got = opened.file.read(writable_bytes(body, done, wanted));
        // A file that shrank since its stamp was taken is not the file the stamp describes.
        if (!got || *got == 0)
            return std::nullopt;
        if (hasher)
            hasher->update(std::string_view(body).substr(done, *got));
        done += *got;
    }
    if (hasher && !settle_check(store, hash, opened, to_hex(hasher->finish())))
        return std::nullopt;
    return body;
}

// A large stored file, read from the open file as the port asks. Its check reads the whole file
// once for its hash before the first byte is given out, then starts again from the top: the
// page never sees a byte of a damaged file.
class StoredFileStream final : public platform::BodyStream {
  public:
    StoredFileStream(std::shared_ptr<PatchStore> store, std::string hash, OpenedFile opened)
        : m_store(std::move(store)), m_hash(std::move(hash)), m_opened(std::move(opened)) {}

    std::optional<std::uint64_t> size() const override { return m_opened.stamp.size; }

    Result<void> check() override {
        if (!m_checked)
            m_checked = check_once();
        return *m_checked;
    }

    Result<std::size_t> read(std::span<std::byte> buffer) override {
        TRY(check());
        const std::uint64_t left = m_opened.stamp.size - m_given;
        if (left == 0)
            return 0;
        buffer =
            buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)));
        TRY_ASSIGN(const std::size_t got, m_opened.file.read(buffer));
        if (got == 0)
            return fail(kShrank);
        m_given += got;
        return got;
    }

    Result<void> rewind() override {
        TRY(m_opened.file.rewind());
        m_given = 0;
        return {};
    }

  private:
    static constexpr const char* kShrank = "the stored file shrank while it was read";

    Result<void> check_once() {
        if (m_opened.known)
            return {};
        std::vector<std::byte> piece(kHashedPiece);
        Sha256 hasher;
        std::uint64_t done = 0;
        while (done < m_opened.stamp.size) {
            TRY_ASSIGN(const std::size_t got, m_opened.file.read(piece));
            if (got == 0)
                return fail(kShrank);
            hasher.update(std::string_view(reinterpret_cast<const char*>(piece.data()), got));
            done += got;
        }
        if (!settle_check(*m_store, m_hash, m_opened, to_hex(hasher.finish())))
            return fail("the stored file does not match its hash; it was deleted");
        return m_opened.file.rewind();
    }

    const std::shared_ptr<PatchStore> m_store;
    const std::string m_hash;
    OpenedFile m_opened;
    std::optional<Result<void>> m_checked;
    std::uint64_t m_given = 0;
};

}  // namespace

std::string_view content_type_for(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
    struct Entry {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Entry kTypes[] = {
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
        {"opus", "audio/ogg"},
        {"wav", "audio/wav"},
        {"woff2", "font/woff2"},
        // Streaming compilation refuses a module of any other type.
        {"wasm", "application/wasm"},
    };
    for (const Entry& entry : kTypes) {
        if (entry.extension == extension)
            return entry.type;
    }
    return "application/octet-stream";
}

std::string local_response_headers(std::string_view content_type, std::uint64_t body_length,
                                   std::string_view site_origin) {
    const std::string length = std::to_string(body_length);
    const bool html = content_type.starts_with("text/html");
    std::string text;
    text.reserve(160 + content_type.size() + site_origin.size() +
                 (html ? kHtmlPolicyLine.size() : 0));
    text.append("Content-Type: ").append(content_type);
    text.append("\r\nContent-Length: ").append(length);
    text.append("\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff");
    text.append("\r\nAccess-Control-Allow-Origin: ").append(site_origin);
    if (html)
        text.append(kHtmlPolicyLine);
    return text;
}

std::optional<std::string> local_request_path(const PatchStore& store, std::string_view site_origin,
                                              std::string_view address) {
    auto request = parse_local_request(site_origin, address);
    if (!request)
        return std::nullopt;
    // The game value is read only for the paths it gates.
    if (request->version_gated && !request->admitted_by(store.game_value()))
        return std::nullopt;
    return std::move(request->path);
}

std::optional<LocalResponse> route_local_request(const std::shared_ptr<PatchStore>& store,
                                                 std::string_view site_origin,
                                                 std::string_view address) {
    auto path = local_request_path(*store, site_origin, address);
    if (!path)
        return std::nullopt;
    // The snapshot stays valid however the store's map is replaced meanwhile.
    const std::shared_ptr<const ServedMap> served = store->served();
    const auto hash = served->find(*path);
    if (!hash)
        return std::nullopt;
    auto opened = open_stored_file(*store, *hash);
    if (!opened)
        return std::nullopt;
    const std::uint64_t length = opened->stamp.size;
    if (length > kStreamedFileSize) {
        return LocalResponse{
            std::make_shared<StoredFileStream>(store, std::string(*hash), std::move(*opened)),
            length, content_type_for(*path)};
    }
    auto body = read_whole(*store, *hash, std::move(*opened));
    if (!body)
        return std::nullopt;
    return LocalResponse{std::move(*body), length, content_type_for(*path)};
}

std::optional<platform::WebResponse> serve_local_request(const std::shared_ptr<PatchStore>& store,
                                                         std::string_view site_origin,
                                                         const platform::WebRequest& request) {
    if (request.method != "GET")
        return std::nullopt;
    // The port calls this from the web view's callback: nothing may escape it. Running out of
    // memory for a large file leaves the request to the network like any other failure.
    try {
        auto local = route_local_request(store, site_origin, request.address);
        if (!local)
            return std::nullopt;
        platform::WebResponse response;
        response.status = 200;
        response.reason = "OK";
        response.headers = local_response_headers(local->content_type, local->length, site_origin);
        response.body = std::move(local->body);
        return response;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Result<void> attach_local_file_server(const std::shared_ptr<platform::Window>& window,
                                      std::shared_ptr<PatchStore> store, std::string site_origin) {
    std::string pattern = site_origin + "/*";
    return window->add_request_filter(
        std::move(pattern), [store = std::move(store),
                             origin = std::move(site_origin)](const platform::WebRequest& request) {
            return serve_local_request(store, origin, request);
        });
}

}  // namespace ombrelune
