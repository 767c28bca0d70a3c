// Feeds arbitrary bytes to the minisign readers: as a public key file, as a signature file, as
// base64, and in the wrapped forms the update uses (base64 of a key file, base64 of a signature
// file). Decoded base64 must encode back to the same text, and whatever parses as a signature
// must go through verification without harm (and, with an unrelated key, never pass).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "update/minisign.h"
#include "update/update_signature.h"

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

// A real minisign key whose secret half was thrown away when it was made, so no input can carry
// a valid signature for it.
const ombrelune::update::MinisignPublicKey& unrelated_key() {
    static const ombrelune::update::MinisignPublicKey key = [] {
        auto parsed = ombrelune::update::parse_minisign_public_key(
            "untrusted comment: minisign public key D0B103033F732C9\n"
            "RWTJMvczMBALDfIL2DXBb9HDoo68zojCJChHW8vhPpZDUXv7Mnmae1MN\n");
        check(parsed.has_value());
        return *parsed;
    }();
    return key;
}

// The same key under the signature's identifier, so that the check goes past the identifier
// comparison into Ed25519.
ombrelune::update::MinisignPublicKey unrelated_key(const ombrelune::update::MinisignKeyId& id) {
    ombrelune::update::MinisignPublicKey key = unrelated_key();
    key.key_id = id;
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ombrelune;
    using namespace ombrelune::update;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto decoded = decode_base64(text)) {
        check(encode_base64(*decoded) == text);
        (void)parse_minisign_public_key(*decoded);
        if (auto signature = parse_minisign_signature(*decoded))
            check(!verify_minisign(unrelated_key(signature->key_id), *signature, text));
    }
    (void)parse_minisign_public_key(text);
    if (auto signature = parse_minisign_signature(text)) {
        check(signature->trusted_comment.find('\n') == std::string::npos);
        check(!verify_minisign(unrelated_key(signature->key_id), *signature, text));
        (void)signed_version(signature->trusted_comment);
    }
    return 0;
}
