// The WireGuard interface of LAN parties, driven through the host's `ip` and
// `wg` programs. The kernel interface and the database are the only records
// of who is connected; the manager keeps nothing but its settings and keys.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zerv::wg {

// One peer to restore at start-up.
struct PeerInfo {
  std::string PublicKey;
  std::string AssignedIP;  // dotted IPv4 without prefix length
};

struct Keypair {
  std::string PrivateKey;  // standard base64, 44 characters
  std::string PublicKey;
};

// A fresh X25519 key pair in the textual form the `wg` program uses.
Result<Keypair> GenerateKeypair();

// Whether the text is a WireGuard key: standard base64 of exactly 32 bytes.
bool IsValidKey(std::string_view key);

// The server's own interface address: host 1 of the subnet, with its prefix length.
std::string subnetToServerIP(std::string_view subnet);

class Manager {
 public:
  struct Options {
    std::string iface = "wg-zerv";
    int64_t port = 51820;
    std::string endpoint;
    std::string subnet = "10.42.0.0/24";
    // The host's IPv4 forwarding switch (tests point it elsewhere).
    std::string ipForwardPath = "/proc/sys/net/ipv4/ip_forward";
    // A hung `ip` or `wg` is killed after this and reported as an error.
    std::chrono::milliseconds commandTimeout{std::chrono::seconds(10)};
  };

  explicit Manager(Options opts);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces any leftover interface of the same name and brings a configured
  // one up; a failure after the interface exists removes it again.
  Status CreateInterface(const std::string& privateKey);
  // Deletes the interface; only logs.
  void DestroyInterface();
  Status AddPeer(const std::string& publicKey, const std::string& assignedIP);
  Status RemovePeer(const std::string& publicKey);
  // Creates the interface and adds every peer; a rejected peer is logged and skipped.
  Status RecoverInterface(const std::string& privateKey, const std::vector<PeerInfo>& peers);

  // Set once at start-up, before requests are served.
  void SetKeys(std::string privateKey, std::string publicKey);
  const std::string& PublicKey() const { return pubKey_; }
  const std::string& PrivateKey() const { return privKey_; }
  const std::string& Endpoint() const { return opts_.endpoint; }
  const std::string& Subnet() const { return opts_.subnet; }
  const std::string& Interface() const { return opts_.iface; }
  int64_t Port() const { return opts_.port; }

 private:
  // Runs one host command; a start failure or a non-zero exit is an error
  // naming the command line, its trimmed output and the exit status.
  Status run(const std::string& program, const std::vector<std::string>& args) const;

  Options opts_;
  std::string privKey_;
  std::string pubKey_;
};

}  // namespace zerv::wg
