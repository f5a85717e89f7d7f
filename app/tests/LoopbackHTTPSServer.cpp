/*
 * Answers HTTPS requests with real TLS on the loopback interface, so a client can be tested over
 * an actual connection. The constructor does all the setup in order (TLS context, certificate,
 * bound socket) and starts the thread last. That thread runs serve(), which takes connections one
 * after another, parses each request, passes it to the handler, records it and writes the reply.
 * The recorded requests are shared with callers under mutex_, and an atomic flag tells the loop to
 * end.
 */
#include "LoopbackHTTPSServer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace cobaltmere::app::testing {

namespace {

// A self-signed certificate for 127.0.0.1, with its key, made for this server alone.
bool makeCertificate(SSL_CTX* context, const std::filesystem::path& file) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) return false;
    X509* certificate = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from an hour ago until a day from now, so a small clock difference does not make it
    // "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX extensions;
    X509V3_set_ctx_nodb(&extensions);
    X509V3_set_ctx(&extensions, certificate, certificate, nullptr, nullptr, 0);
    // Clients match an IP address against the subject alternative name; CA:TRUE lets the
    // certificate act as its own trust anchor.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        if (X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &extensions, nid, value)) {
            X509_add_ext(certificate, extension, -1);
            X509_EXTENSION_free(extension);
        }
    }
    // Signing comes after the extensions because the signature covers them. X509_sign returns the
    // signature's length, hence > 0 where the other calls are compared with 1.
    bool made = X509_sign(certificate, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(context, certificate) == 1 &&
                SSL_CTX_use_PrivateKey(context, key) == 1;
    if (made) {
        FILE* out = std::fopen(file.c_str(), "w");
        made = out != nullptr && PEM_write_X509(out, certificate) == 1;
        if (out != nullptr) std::fclose(out);
    }
    // The context holds its own references to the certificate and key, so the local ones are
    // released whether or not this worked.
    X509_free(certificate);
    EVP_PKEY_free(key);
    return made;
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

LoopbackHTTPSServer::LoopbackHTTPSServer(const std::filesystem::path& folder, Handler handler)
    : handler_(std::move(handler)), certificate_(folder / "loopback-certificate.pem") {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // Stored before the check so that the destructor frees it on every path. An early return
    // leaves listener_ at -1 and no thread started.
    context_ = context;
    if (context == nullptr || !makeCertificate(context, certificate_)) return;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The port stays 0, so the system picks a free one; getsockname then reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return;
    }
    // Both fields are set before the thread starts, so serve() reads them without a lock.
    listener_ = listener;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackHTTPSServer::~LoopbackHTTPSServer() {
    // The order matters: serve() uses the listener and context until it is joined, so they are
    // released only afterwards.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string LoopbackHTTPSServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<LoopbackHTTPSServer::Request> LoopbackHTTPSServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHTTPSServer::serve() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 50 ms timeout bounds how long an idle loop takes to notice stopping_.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // A silent client makes a read fail after ten seconds instead of holding up the only
        // serving thread.
        timeval limit{10, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            std::string received;
            char buffer[16384];
            std::size_t headerEnd = std::string::npos;
            while ((headerEnd = received.find("\r\n\r\n")) == std::string::npos) {
                const int got = SSL_read(ssl, buffer, sizeof buffer);
                if (got <= 0) break;
                received.append(buffer, static_cast<std::size_t>(got));
            }
            if (headerEnd != std::string::npos) {
                Request request;
                const std::string head = received.substr(0, headerEnd);
                std::size_t lineEnd = head.find("\r\n");
                const std::string first = head.substr(0, lineEnd);
                const std::size_t space = first.find(' ');
                request.method = first.substr(0, space);
                // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 6 - 3 - 1 = 2
                // characters from position 4: "/a".
                request.path = first.substr(space + 1, first.rfind(' ') - space - 1);
                while (lineEnd != std::string::npos) {
                    const std::size_t next = head.find("\r\n", lineEnd + 2);
                    // The last header has no line break after it in head, so next is npos and the
                    // rest is taken.
                    const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
                    const std::size_t colon = line.find(':');
                    if (colon != std::string::npos) {
                        std::string value = line.substr(colon + 1);
                        value.erase(0, value.find_first_not_of(' '));
                        request.headers[lower(line.substr(0, colon))] = value;
                    }
                    lineEnd = next;
                }
                // The reads above may already have brought in part of the body.
                request.body = received.substr(headerEnd + 4);
                const std::size_t wanted =
                    request.headers.contains("content-length") ? std::stoul(request.headers["content-length"]) : 0;
                while (request.body.size() < wanted) {
                    const int got = SSL_read(ssl, buffer, sizeof buffer);
                    if (got <= 0) break;
                    request.body.append(buffer, static_cast<std::size_t>(got));
                }
                // Runs on the server's thread and outside the lock, so a handler may itself call
                // requests().
                const Response response = handler_(request);
                {
                    // Recorded before the reply is sent, so a client that has its answer finds its
                    // request in requests().
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                const std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " Answer\r\nContent-Length: " +
                                          std::to_string(response.body.size()) +
                                          "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n" +
                                          response.body;
                std::size_t sent = 0;
                while (sent < reply.size()) {
                    // SSL_write takes an int length, so each call is offered at most 1 MiB.
                    const int wrote = SSL_write(ssl, reply.data() + sent, static_cast<int>(std::min<std::size_t>(reply.size() - sent, 1 << 20)));
                    if (wrote <= 0) break;
                    sent += static_cast<std::size_t>(wrote);
                }
                SSL_shutdown(ssl);
            }
        }
        // SSL_set_fd leaves the socket owned by the caller, so it is closed separately.
        SSL_free(ssl);
        ::close(connection);
    }
}

}  // namespace cobaltmere::app::testing
