// Starts the real server binary in a temporary directory on a loopback port
// and talks to it over HTTP.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tls_client.h"

namespace zt {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// A free loopback TCP port (bound and released; good enough for tests).
int freePort();

struct ExitResult {
  int code = -1;    // exit status, or -1 when it did not end in time
  std::string log;  // everything written to standard error
};

// Runs the binary once to completion (for start-up failures).
ExitResult runServer(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

class TestServer {
 public:
  // Writes a zerv.toml with a secret, the loopback host, a free port, the
  // database and uploads inside the temp dir, and `extraToml` appended, then starts.
  explicit TestServer(const std::string& extraToml = "", bool start = true);
  ~TestServer();

  void start();
  // Starts the binary and returns at once, without waiting for its port (a
  // server that cannot answer yet: HTTPS before its first certificate).
  void launch();
  // From now on the start-up probe and request() speak HTTPS with `client`.
  void useTLS(TlsClient client) { tls_ = std::move(client); }
  const std::optional<TlsClient>& tls() const { return tls_; }
  // Sends the signal and returns at once (SIGHUP, ...).
  void signal(int sig) const;
  // Sends the signal and waits for the exit status (-1 on timeout).
  int stop(int signal = 15, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string log() const;
  bool waitForLog(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  std::filesystem::path dbPath() const { return dir_.path() / "data" / "zerv.db"; }

  HttpResponse request(const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::map<std::string, std::string>& headers = {}) const;
  HttpResponse get(const std::string& target,
                   const std::map<std::string, std::string>& headers = {}) const {
    return request("GET", target, "", headers);
  }

 private:
  void startOnce();
  TempDir dir_;
  int port_ = 0;
  int pid_ = -1;
  std::optional<TlsClient> tls_;
};

// One HTTP/1.1 exchange on a fresh connection (Connection: close).
HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         const std::string& body, const std::map<std::string, std::string>& headers,
                         const std::string& sourceAddress = "127.0.0.1");

// Sends raw bytes and returns whatever the server answers before closing (or the timeout).
std::string rawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace zt
