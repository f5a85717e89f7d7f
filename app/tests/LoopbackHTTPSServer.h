#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small HTTPS server on 127.0.0.1 for the tests of crash reports and updates: a certificate
// for 127.0.0.1 made when it starts (its PEM file is what the client trusts), one request a
// connection, answers from a handler. Runs on a thread of its own until destroyed.
namespace cobaltmere::app::testing {

class LoopbackHTTPSServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };
    struct Response {
        int status = 200;
        std::string body;
    };
    using Handler = std::function<Response(const Request&)>;

    // Starts at once; check isRunning(). `folder` receives the certificate file.
    LoopbackHTTPSServer(const std::filesystem::path& folder, Handler handler);
    ~LoopbackHTTPSServer();
    LoopbackHTTPSServer(const LoopbackHTTPSServer&) = delete;
    LoopbackHTTPSServer& operator=(const LoopbackHTTPSServer&) = delete;

    bool isRunning() const { return listener_ >= 0; }
    int port() const { return port_; }
    // "https://127.0.0.1:<port>".
    std::string origin() const;
    // The certificate to trust.
    const std::filesystem::path& certificateFile() const { return certificate_; }
    // Every request answered so far, in order.
    std::vector<Request> requests() const;

private:
    void serve();

    Handler handler_;
    std::filesystem::path certificate_;
    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace cobaltmere::app::testing
