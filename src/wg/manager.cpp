/*
 * Creates, configures and removes a WireGuard interface by running `ip` and `wg`, and makes and
 * checks the base64 keys they take. CreateInterface clears a leftover link, adds a new one, passes
 * the private key through a short-lived KeyFile, then sets the address and raises the link.
 * RecoverInterface runs it first and then AddPeer for each peer. Apart from the clearing step,
 * commands go through run, which turns a failure into an Error that callers prefix with the step
 * that failed. No lock guards the settings or keys.
 */
#include "wg/manager.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "util/log.h"
#include "util/process.h"

namespace zerv::wg {

namespace {

// 32 bytes take 4 * ((32 + 2) / 3) = 44 base64 characters, the last of them '='.
constexpr size_t kKeyLen = 32;
constexpr size_t kKeyTextLen = 44;

std::string openSSLError() {
  // Takes the oldest entry off this thread's OpenSSL error queue; 0 means the queue is empty.
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(e, buf.data(), buf.size());
  return buf.data();
}

std::string base64(const unsigned char* data, size_t n) {
  // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator; the
  // returned length leaves it out.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string trimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Serves error messages only. Commands start from separate argv entries, so an argument containing
// a space is not quoted here.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += parts[i];
  }
  return out;
}

// Log lines name a key by its first 8 characters only.
std::string keyPrefix(const std::string& key) {
  return key.substr(0, 8);
}

// A file holding the private key for one `wg set`, readable only by this
// user and removed when this goes out of scope, on every path.
class KeyFile {
 public:
  static Result<std::unique_ptr<KeyFile>> Create(const std::string& key) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string tmpl = (dir / "wg-key-XXXXXX").string();
    // mkostemp replaces the X characters in place, so tmpl holds the real path afterwards.
    // O_CLOEXEC closes this descriptor in any program started meanwhile.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) return Error{std::strerror(errno)};
    // Ownership starts as soon as the file exists, so the error returns below also unlink it.
    auto file = std::unique_ptr<KeyFile>(new KeyFile(tmpl));
    const char* p = key.data();
    size_t left = key.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      // A signal before any byte was written is retried; a short write moves on by n and loops for
      // the rest.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // errno is copied first because close may overwrite it.
        std::string why = std::strerror(errno);
        ::close(fd);
        return Error{"write " + tmpl + ": " + why};
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so the file counts as complete only
    // after this succeeds.
    if (::close(fd) != 0) return Error{"close " + tmpl + ": " + std::strerror(errno)};
    return file;
  }
  ~KeyFile() { ::unlink(path_.c_str()); }
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  // Private, because the destructor unlinks whatever path it was given; Create passes only files
  // it has just made.
  explicit KeyFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

Result<Keypair> GenerateKeypair() {
  std::array<unsigned char, kKeyLen> priv{};
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1)
    return Error{"random: " + openSSLError()};
  // X25519 clamping: the scalar becomes a multiple of 8, its top bit is cleared and the next bit
  // set. A first byte of 0xFF becomes 0xF8, a last byte of 0x00 becomes 0x40. Doing it here makes
  // the exported text the clamped form.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()),
      EVP_PKEY_free);
  std::array<unsigned char, kKeyLen> pub{};
  size_t pubLen = pub.size();
  // A null pkey is caught here, before it is used, so one branch handles both a failed import and
  // a failed derivation.
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &pubLen) != 1 ||
      pubLen != kKeyLen) {
    // The raw private bytes are wiped on this path and on success; unlike a plain memset, this
    // call is not optimised away.
    OPENSSL_cleanse(priv.data(), priv.size());
    return Error{"curve25519: " + openSSLError()};
  }
  Keypair kp{base64(priv.data(), priv.size()), base64(pub.data(), pub.size())};
  OPENSSL_cleanse(priv.data(), priv.size());
  return kp;
}

bool IsValidKey(std::string_view key) {
  if (key.size() != kKeyTextLen || key.back() != '=') return false;
  auto inAlphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  // Stops before the final '=', so a second '=' is rejected. It also rejects white space, which
  // EVP_DecodeBlock would strip from the ends.
  for (size_t i = 0; i + 1 < key.size(); ++i) {
    if (!inAlphabet(key[i])) return false;
  }
  // 43 characters carry 258 bits: the last one's two spare bits must be
  // zero, or the text is not the one encoding of its 32 bytes.
  std::array<unsigned char, 33> raw{};
  int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(key.data()),
                          static_cast<int>(key.size()));
  if (n != 33) return false;  // DecodeBlock counts the padding as a zero byte
  // A 43rd character of 'B' where 'A' belongs decodes to the same 32 bytes but encodes back as
  // 'A', so the comparison fails.
  return base64(raw.data(), kKeyLen) == key;
}

std::string subnetToServerIP(std::string_view subnet) {
  size_t slash = subnet.find('/');
  if (slash == std::string_view::npos) return "10.42.0.1/24";
  std::string_view addr = subnet.substr(0, slash);
  std::string_view prefix = subnet.substr(slash + 1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = addr.find('.', start);
    // npos as the count takes everything after the last dot.
    parts.push_back(addr.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string out;
  if (parts.size() == 4) {
    for (size_t i = 0; i < 3; ++i) {
      out += parts[i];
      out.push_back('.');
    }
    out += "1";
  } else {
    // An address without exactly four parts is kept as it stands.
    out = addr;
  }
  out.push_back('/');
  out += prefix;
  return out;
}

Manager::Manager(Options opts) : opts_(std::move(opts)) {}

// Assigns without a lock while PublicKey() and PrivateKey() return references to these fields, so
// no other thread may be reading them. CreateInterface does not use the stored key; it takes its
// own argument.
void Manager::SetKeys(std::string privateKey, std::string publicKey) {
  privKey_ = std::move(privateKey);
  pubKey_ = std::move(publicKey);
}

Status Manager::run(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options o;
  o.timeout = opts_.commandTimeout;
  o.mergeOutput = true;
  auto out = proc::Run(argv, o);
  // Without a result there is no exit status to report, so this message carries the reason from
  // proc::Run instead.
  if (!out) return Error{program + " " + join(args) + ":  (" + out.message() + ")"};
  if (out->exitCode == 0) return {};
  return Error{program + " " + join(args) + ": " + trimSpace(out->out) + " (exit status " +
               std::to_string(out->exitCode) + ")"};
}

Status Manager::CreateInterface(const std::string& privateKey) {
  const std::string& iface = opts_.iface;
  // A leftover of an earlier run; its absence is no error.
  proc::Options quiet;
  // Calls proc::Run directly, so a missing interface is neither logged nor returned, while the
  // time limit still holds.
  quiet.timeout = opts_.commandTimeout;
  (void)proc::Run({"ip", "link", "del", iface}, quiet);

  if (auto st = run("ip", {"link", "add", iface, "type", "wireguard"}); !st)
    return Error{"create interface: " + st.message()};

  auto keyFile = KeyFile::Create(privateKey);
  if (!keyFile) return Error{"create temp key file: " + keyFile.message()};

  // The key travels as a file path, which keeps its text out of the command line and out of run's
  // error messages.
  Status configured = run("wg", {"set", iface, "listen-port", std::to_string(opts_.port),
                                 "private-key", (*keyFile)->path()});
  // Comes before the result check so that the file is gone whether or not `wg` succeeded.
  keyFile->reset();  // `wg` has read it; it lives no longer than needed
  if (!configured) {
    DestroyInterface();
    return Error{"configure wireguard: " + configured.message()};
  }
  if (auto st = run("ip", {"addr", "add", subnetToServerIP(opts_.subnet), "dev", iface}); !st) {
    DestroyInterface();
    return Error{"add address: " + st.message()};
  }
  if (auto st = run("ip", {"link", "set", iface, "up"}); !st) {
    DestroyInterface();
    return Error{"bring up interface: " + st.message()};
  }

  // Peers reach each other through this host; a failure leaves them isolated
  // but the tunnel to the server still works.
  if (std::ofstream fwd(opts_.ipForwardPath); fwd) fwd << '1';

  logf("WireGuard interface {} created, listening on :{}", iface, opts_.port);
  return {};
}

// Returns nothing, so a failed clean-up cannot replace the error CreateInterface is about to
// report.
void Manager::DestroyInterface() {
  if (auto st = run("ip", {"link", "del", opts_.iface}); !st) {
    logf("Failed to destroy WG interface {}: {}", opts_.iface, st.message());
    return;
  }
  logf("WireGuard interface {} destroyed", opts_.iface);
}

Status Manager::AddPeer(const std::string& publicKey, const std::string& assignedIP) {
  if (auto st =
          run("wg", {"set", opts_.iface, "peer", publicKey, "allowed-ips", assignedIP + "/32"});
      !st)
    return Error{"add peer: " + st.message()};
  logf("WG peer added: {}... -> {}", keyPrefix(publicKey), assignedIP);
  return {};
}

Status Manager::RemovePeer(const std::string& publicKey) {
  if (auto st = run("wg", {"set", opts_.iface, "peer", publicKey, "remove"}); !st)
    return Error{"remove peer: " + st.message()};
  logf("WG peer removed: {}...", keyPrefix(publicKey));
  return {};
}

Status Manager::RecoverInterface(const std::string& privateKey,
                                 const std::vector<PeerInfo>& peers) {
  // This deletes an existing interface together with its peers, so the list must name every peer
  // that should remain.
  if (auto st = CreateInterface(privateKey); !st)
    return Error{"recover create interface: " + st.message()};
  for (const auto& p : peers) {
    if (auto st = AddPeer(p.PublicKey, p.AssignedIP); !st)
      logf("WARNING: Failed to recover peer {}... ({}): {}", keyPrefix(p.PublicKey), p.AssignedIP,
           st.message());
  }
  logf("WireGuard interface recovered: {} peers", peers.size());
  return {};
}

}  // namespace zerv::wg
