#include "tls/tls_server.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdint>
#include <string>

#include "base/secure_random.h"

namespace ombrelune {

namespace {

// OpenSSL's text for the last failure, or `what` alone when it queued none.
Error tls_error(std::string_view what) {
    std::string text(what);
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    ERR_clear_error();
    return Error{text};
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

bool is_ip_address(std::string_view host) {
    const std::string text(host);
    unsigned char address[16];
    return inet_pton(AF_INET, text.c_str(), address) == 1 ||
           inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace

struct TlsIdentity::Context {
    SSL_CTX* ctx = nullptr;
    ~Context() { SSL_CTX_free(ctx); }
};

TlsIdentity::~TlsIdentity() = default;

Result<std::shared_ptr<const TlsIdentity>> TlsIdentity::make_for_host(std::string_view host) {
    if (host.empty() || host.find_first_of(",\r\n") != std::string_view::npos)
        return fail("a certificate needs a plain host name");
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    if (!key)
        return tl::unexpected(tls_error("cannot make a key"));
    std::unique_ptr<X509, CertificateFree> certificate(X509_new());
    if (!certificate)
        return tl::unexpected(tls_error("cannot make a certificate"));
    X509* cert = certificate.get();
    X509_set_version(cert, 2);
    // A random serial: two runs' certificates never look like one to the web view's cache.
    auto serial = secure_random_hex(15);
    if (!serial)
        return tl::unexpected(serial.error());
    BIGNUM* serial_number = nullptr;
    const bool serial_set = BN_hex2bn(&serial_number, serial->c_str()) != 0 &&
                            BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(cert));
    BN_free(serial_number);
    if (!serial_set)
        return tl::unexpected(tls_error("cannot set the serial number"));
    constexpr long kDay = 24L * 60 * 60;
    X509_gmtime_adj(X509_getm_notBefore(cert), -kDay);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30 * kDay);
    X509_set_pubkey(cert, key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    const std::string host_text(host);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(host_text.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    const std::string alt_name = (is_ip_address(host) ? "IP:" : "DNS:") + host_text;
    X509V3_CTX extension_context;
    X509V3_set_ctx_nodb(&extension_context);
    X509V3_set_ctx(&extension_context, cert, cert, nullptr, nullptr, 0);
    for (const auto& [extension_name, value] :
         {std::pair{NID_subject_alt_name, alt_name},
          std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
          std::pair{NID_ext_key_usage, std::string("serverAuth")}}) {
        X509_EXTENSION* extension =
            X509V3_EXT_conf_nid(nullptr, &extension_context, extension_name, value.c_str());
        if (!extension)
            return tl::unexpected(tls_error("cannot describe the certificate"));
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(cert, key.get(), EVP_sha256()) == 0)
        return tl::unexpected(tls_error("cannot sign the certificate"));

    BIO* pem = BIO_new(BIO_s_mem());
    if (!pem || PEM_write_bio_X509(pem, cert) != 1) {
        BIO_free(pem);
        return tl::unexpected(tls_error("cannot write the certificate"));
    }
    char* pem_bytes = nullptr;
    const long pem_length = BIO_get_mem_data(pem, &pem_bytes);
    std::string certificate_pem(pem_bytes, static_cast<std::size_t>(pem_length));
    BIO_free(pem);

    auto context = std::make_unique<Context>();
    context->ctx = SSL_CTX_new(TLS_server_method());
    if (!context->ctx || SSL_CTX_set_min_proto_version(context->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(context->ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(context->ctx, key.get()) != 1)
        return tl::unexpected(tls_error("cannot set up TLS"));

    std::shared_ptr<TlsIdentity> identity(new TlsIdentity());
    identity->m_host = host_text;
    identity->m_certificate_pem = std::move(certificate_pem);
    identity->m_context = std::move(context);
    return std::shared_ptr<const TlsIdentity>(std::move(identity));
}

struct TlsServerSession::Session {
    SSL* ssl = nullptr;
    ~Session() { SSL_free(ssl); }
};

TlsServerSession::TlsServerSession(std::unique_ptr<Session> session)
    : m_session(std::move(session)) {}
TlsServerSession::~TlsServerSession() = default;

Result<std::unique_ptr<TlsServerSession>> TlsServerSession::accept(const TlsIdentity& identity,
                                                                   int socket_fd) {
    auto session = std::make_unique<Session>();
    session->ssl = SSL_new(identity.context().ctx);
    if (!session->ssl || SSL_set_fd(session->ssl, socket_fd) != 1)
        return tl::unexpected(tls_error("cannot start a TLS session"));
    if (SSL_accept(session->ssl) != 1)
        return tl::unexpected(tls_error("TLS handshake failed"));
    return std::unique_ptr<TlsServerSession>(new TlsServerSession(std::move(session)));
}

Result<std::size_t> TlsServerSession::read(std::span<char> buffer) {
    const int wanted = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const int got = SSL_read(m_session->ssl, buffer.data(), wanted);
    if (got > 0)
        return static_cast<std::size_t>(got);
    const int reason = SSL_get_error(m_session->ssl, got);
    // A peer that closes the socket without a close_notify has ended the session too: the web
    // view drops idle connections that way.
    if (reason == SSL_ERROR_ZERO_RETURN || reason == SSL_ERROR_SYSCALL ||
        (reason == SSL_ERROR_SSL &&
         ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        ERR_clear_error();
        return std::size_t{0};
    }
    return tl::unexpected(tls_error("TLS read failed"));
}

Result<void> TlsServerSession::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const int wanted = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        const int put = SSL_write(m_session->ssl, bytes.data(), wanted);
        if (put <= 0)
            return tl::unexpected(tls_error("TLS write failed"));
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

bool TlsServerSession::has_buffered_bytes() const {
    return SSL_pending(m_session->ssl) > 0;
}

}  // namespace ombrelune
