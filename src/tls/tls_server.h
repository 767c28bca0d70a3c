#pragma once

// The server side of TLS for one host, over OpenSSL (only tls_server.cpp sees it): a certificate
// and key made in memory for that host alone, and TLS sessions over accepted sockets. The GTK
// port's loopback proxy uses it to answer the web view's game-site connections itself.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrelune {

// A self-signed certificate for one host (a DNS name or an IP address), valid from a day ago for
// thirty days, with a P-256 key that exists only in this object's memory. Any thread once made.
class TlsIdentity {
  public:
    static Result<std::shared_ptr<const TlsIdentity>> make_for_host(std::string_view host);
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    // The certificate alone, PEM text: what the web view is told to accept for the host.
    const std::string& certificate_pem() const { return m_certificate_pem; }
    const std::string& host() const { return m_host; }

    struct Context;  // the server settings holding certificate and key
    const Context& context() const { return *m_context; }

  private:
    TlsIdentity() = default;
    std::string m_host;
    std::string m_certificate_pem;
    std::unique_ptr<Context> m_context;
};

// One TLS session, server side, over a connected socket the caller owns and closes after this
// object is gone. Blocking; one thread at a time.
class TlsServerSession {
  public:
    // Runs the handshake on `socket_fd`; fails with OpenSSL's text.
    static Result<std::unique_ptr<TlsServerSession>> accept(const TlsIdentity& identity,
                                                            int socket_fd);
    ~TlsServerSession();
    TlsServerSession(const TlsServerSession&) = delete;
    TlsServerSession& operator=(const TlsServerSession&) = delete;

    // Fills `buffer` with what arrives; 0 when the peer has closed the session.
    Result<std::size_t> read(std::span<char> buffer);
    Result<void> write(std::string_view bytes);
    // Bytes already decrypted and waiting, which a poll of the socket would not show.
    bool has_buffered_bytes() const;

  private:
    struct Session;
    explicit TlsServerSession(std::unique_ptr<Session> session);
    std::unique_ptr<Session> m_session;
};

}  // namespace ombrelune
