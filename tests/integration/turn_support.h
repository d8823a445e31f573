// TURN tests: a coturn relay started on loopback with a shared secret, and a
// TURN client just large enough to show whether the relay takes a credential
// (STUN over UDP: an Allocate, its 401 with realm and nonce, then the
// Allocate signed with the long-term key MD5(username:realm:credential)).
//
//   zt::turn::Coturn relay("shared-secret");
//   auto got = zt::turn::allocate(relay.port(), username, credential);
//   EXPECT_EQ(got.error, 0);  // and got.relayIP == "127.0.0.1"
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace zt::turn {

constexpr uint32_t kMagicCookie = 0x2112A442;

enum MessageType : uint16_t {
  kBindingRequest = 0x0001,
  kBindingSuccess = 0x0101,
  kAllocateRequest = 0x0003,
  kAllocateSuccess = 0x0103,
  kAllocateError = 0x0113,
};

enum Attribute : uint16_t {
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kRealm = 0x0014,
  kNonce = 0x0015,
  kXorRelayedAddress = 0x0016,
  kRequestedTransport = 0x0019,
};

using Attributes = std::vector<std::pair<uint16_t, std::string>>;

inline void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
inline uint16_t get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}
inline uint32_t get32(const std::string& s, size_t at) {
  return (uint32_t{get16(s, at)} << 16) | get16(s, at + 2);
}

inline std::string hmacSHA1(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// The long-term credential key of STUN: MD5(username ":" realm ":" password).
inline std::string longTermKey(const std::string& username, const std::string& realm,
                               const std::string& password) {
  const std::string in = username + ":" + realm + ":" + password;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// A STUN message; with a key, MESSAGE-INTEGRITY is appended (an HMAC-SHA1
// over everything before it, the header's length already counting it).
inline std::string encode(uint16_t type, const std::string& txid, const Attributes& attrs,
                          const std::string* key = nullptr) {
  std::string body;
  for (const auto& [t, v] : attrs) {
    put16(body, t);
    put16(body, static_cast<uint16_t>(v.size()));
    body += v;
    body.append((4 - v.size() % 4) % 4, '\0');
  }
  auto header = [&](size_t length) {
    std::string h;
    put16(h, type);
    put16(h, static_cast<uint16_t>(length));
    for (int shift = 24; shift >= 0; shift -= 8)
      h.push_back(static_cast<char>((kMagicCookie >> shift) & 0xff));
    return h + txid;
  };
  if (key == nullptr) return header(body.size()) + body;
  std::string signedPart = header(body.size() + 24) + body;
  std::string mi;
  put16(mi, kMessageIntegrity);
  put16(mi, 20);
  return signedPart + mi + hmacSHA1(*key, signedPart);
}

struct Message {
  uint16_t type = 0;
  std::string txid;
  Attributes attrs;
  std::string raw;
  size_t integrityAt = 0;  // offset of MESSAGE-INTEGRITY, 0 when absent

  std::optional<std::string> attr(uint16_t t) const {
    for (const auto& [k, v] : attrs)
      if (k == t) return v;
    return std::nullopt;
  }
  // class * 100 + number of ERROR-CODE; 0 when there is none.
  int errorCode() const {
    auto v = attr(kErrorCode);
    if (!v || v->size() < 4) return 0;
    return (static_cast<uint8_t>((*v)[2]) & 7) * 100 + static_cast<uint8_t>((*v)[3]);
  }
  // Whether MESSAGE-INTEGRITY is present and made with `key`.
  bool signedWith(const std::string& key) const {
    if (integrityAt == 0) return false;
    std::string part = raw.substr(0, integrityAt);
    const size_t length = integrityAt - 20 + 24;
    part[2] = static_cast<char>(length >> 8);
    part[3] = static_cast<char>(length & 0xff);
    const std::string want = hmacSHA1(key, part);
    return CRYPTO_memcmp(want.data(), raw.data() + integrityAt + 4, 20) == 0;
  }
};

inline std::optional<Message> decode(const std::string& raw) {
  if (raw.size() < 20 || get32(raw, 4) != kMagicCookie) return std::nullopt;
  const size_t length = get16(raw, 2);
  if (20 + length != raw.size()) return std::nullopt;
  Message m;
  m.type = get16(raw, 0);
  m.txid = raw.substr(8, 12);
  m.raw = raw;
  for (size_t at = 20; at + 4 <= raw.size();) {
    const uint16_t t = get16(raw, at), n = get16(raw, at + 2);
    if (at + 4 + n > raw.size()) return std::nullopt;
    if (t == kMessageIntegrity) m.integrityAt = at;
    m.attrs.emplace_back(t, raw.substr(at + 4, n));
    at += 4 + n + (4 - n % 4) % 4;
  }
  return m;
}

inline std::string newTransactionID() {
  std::string id(12, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), 12);
  return id;
}

// A UDP socket talking to 127.0.0.1:port. The relay ties its nonce to our
// address and port, so one allocation keeps one socket.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    timeval wait{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("cannot reach 127.0.0.1:" + std::to_string(port));
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and returns the answer with its transaction id, sending
  // again every 200 ms (UDP loses datagrams, and a relay still starting
  // refuses them) until the deadline.
  std::optional<Message> transact(const std::string& request,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      (void)::send(fd_, request.data(), request.size(), 0);
      for (;;) {
        char buf[2048];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;  // time-out or refused: send again
        auto m = decode(std::string(buf, static_cast<size_t>(n)));
        if (m && m->txid == request.substr(8, 12)) return m;
      }
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

struct AllocateResult {
  int error = -1;  // 0: allocated; otherwise the relay's error code (-1: no answer)
  std::string relayIP;
  int relayPort = 0;
  bool signedByRelay = false;  // the success carries our key's MESSAGE-INTEGRITY
  std::string realm;
};

// A UDP relay allocation with the long-term credential (username, credential).
inline AllocateResult allocate(int port, const std::string& username,
                               const std::string& credential) {
  AllocateResult r;
  const Attributes udp = {{kRequestedTransport, std::string("\x11\0\0\0", 4)}};
  Client client(port);
  auto first = client.transact(encode(kAllocateRequest, newTransactionID(), udp));
  if (!first) return r;
  r.error = first->errorCode();
  auto realm = first->attr(kRealm), nonce = first->attr(kNonce);
  if (first->type != kAllocateError || r.error != 401 || !realm || !nonce) return r;
  r.realm = *realm;

  const std::string key = longTermKey(username, *realm, credential);
  Attributes attrs = udp;
  attrs.insert(attrs.end(), {{kUsername, username}, {kRealm, *realm}, {kNonce, *nonce}});
  auto second = client.transact(encode(kAllocateRequest, newTransactionID(), attrs, &key));
  if (!second) {
    r.error = -1;
    return r;
  }
  r.error = second->errorCode();
  if (second->type != kAllocateSuccess) {
    if (r.error == 0) r.error = -1;
    return r;
  }
  r.signedByRelay = second->signedWith(key);
  if (auto xa = second->attr(kXorRelayedAddress); xa && xa->size() == 8 && (*xa)[1] == 1) {
    r.relayPort = get16(*xa, 2) ^ (kMagicCookie >> 16);
    in_addr a{};
    a.s_addr = htonl(get32(*xa, 4) ^ kMagicCookie);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    r.relayIP = text;
  }
  return r;
}

// Debian's coturn, when installed.
inline std::string turnserverBinary() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(std::string(path ? path : "") + ":/usr/bin:/usr/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string bin = dir + "/turnserver";
    if (::access(bin.c_str(), X_OK) == 0) return bin;
  }
  return {};
}

// A UDP port on loopback that is free now (the harness's TCP check, then UDP).
inline int freeUdpPort() {
  for (int i = 0; i < 20; ++i) {
    const int port = freePort();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free UDP port on loopback");
}

// coturn on 127.0.0.1 (UDP only, relaying on loopback), checking the TURN
// REST credentials of `secret`; stopped at destruction. Ready once it has
// answered a STUN Binding request.
class Coturn {
 public:
  explicit Coturn(const std::string& secret, const std::string& realm = "zerv.test") {
    const std::string bin = turnserverBinary();
    if (bin.empty()) throw std::runtime_error("turnserver is not installed");
    port_ = freeUdpPort();
    const std::string d = dir_.path().string();
    std::vector<std::string> args = {
        bin,
        "-n",
        "--use-auth-secret",
        "--static-auth-secret=" + secret,
        "--realm=" + realm,
        "--listening-ip=127.0.0.1",
        "--listening-port=" + std::to_string(port_),
        "--relay-ip=127.0.0.1",
        "--no-tls",
        "--no-dtls",
        "--no-tcp",
        "--allow-loopback-peers",
        "--no-cli",
        "--relay-threads=1",
        "--log-file=stdout",
        "--pidfile=" + d + "/turnserver.pid",
        "--db=" + d + "/turndb",
    };
    const std::string logPath = d + "/turnserver.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(d.c_str()) != 0) _exit(127);
      const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      _exit(127);
    }
    std::string binding = encode(kBindingRequest, newTransactionID(), {});
    auto answer = Client(port_).transact(binding, std::chrono::seconds(15));
    if (!answer || answer->type != kBindingSuccess) {
      stop();
      throw std::runtime_error("coturn did not answer on 127.0.0.1:" + std::to_string(port_) +
                               ":\n" + log());
    }
  }
  ~Coturn() { stop(); }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  int port() const { return port_; }
  std::string log() const {
    std::ifstream in(dir_.path() / "turnserver.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  TempDir dir_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace zt::turn
