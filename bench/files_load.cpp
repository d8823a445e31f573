// zerv-files: upload workloads for bench/run. A plain blocking HTTP/1.1
// client over one loopback connection, so that the figures show the server's
// cost and not a client's event loop.
//
//   zerv-files single    --url U --token T [--size BYTES] [--reps N] [--server-pid PID]
//   zerv-files resumable --url U --token T [--size BYTES] [--chunk BYTES] [--reps N]
//                        [--server-pid PID]
//
// Each prints one JSON line: the rate of every run in MiB/s, the server's CPU
// seconds per run (with --server-pid) and, for single, the growth of the
// server's resident memory while the file is received (sampled every 1 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kMiB = 1048576.0;

// Option values keyed by name without the leading dashes. A missing key gives the caller's
// default, and text that std::stoll cannot parse throws, which main reports.
struct Opts {
  std::map<std::string, std::string> v;
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = v.find(k);
    return it == v.end() ? def : it->second;
  }
  long long num(const std::string& k, long long def) const {
    auto it = v.find(k);
    return it == v.end() ? def : std::stoll(it->second);
  }
};

// Errors leave as exceptions, so an open Conn is closed while the stack unwinds and main can print
// the message as its JSON error line with exit code 1.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// Only 127.0.0.0/8: "http://127.0.0.1:PORT".
sockaddr_in parseUrl(const std::string& url) {
  const std::string pre = "http://";
  if (url.compare(0, pre.size(), pre) != 0) fail("url must start with http://");
  std::string rest = url.substr(pre.size());
  auto colon = rest.find(':');
  if (colon == std::string::npos) fail("url needs a port");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // inet_pton takes dotted numbers alone, so a host name such as localhost is refused here.
  if (inet_pton(AF_INET, rest.substr(0, colon).c_str(), &sa.sin_addr) != 1) fail("bad address");
  if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) fail("only 127.0.0.0/8 is loaded");
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(rest.substr(colon + 1))));
  return sa;
}

// Owns one blocking socket and the bytes received on it but not yet consumed, so several requests
// can follow each other on the same connection. Copying is deleted because two owners would close
// the same descriptor twice.
class Conn {
 public:
  explicit Conn(const sockaddr_in& sa) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    // Headers, body and closing boundary go out in separate writes. Without TCP_NODELAY a short
    // last write could wait for the acknowledgement of the one before and add delay to the
    // measured time.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) fail("connect");
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(const char* p, size_t n) {
    while (n > 0) {
      // The kernel may take fewer bytes than offered, so the loop moves on by what was written.
      // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
      // process.
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) fail("send");
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void send(const std::string& s) { send(s.data(), s.size()); }

  // Reads one answer; returns its status and fills body.
  int response(std::string& body) {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    if (head.size() < 12) fail("short status line");
    // "HTTP/1.1 " is 9 characters long, so the three status digits are at offsets 9 to 11; that is
    // why the check above wants at least 12.
    int status = std::atoi(head.c_str() + 9);
    size_t len = 0;
    // p sits on the CRLF before a header, so the name starts at p + 2 and the value at p + 17,
    // after the 15 characters of "content-length:". strtoull skips the space. Without this header
    // the body is taken as empty.
    for (size_t p = head.find("\r\n"); p != std::string::npos; p = head.find("\r\n", p + 2)) {
      if (strncasecmp(head.c_str() + p + 2, "content-length:", 15) == 0)
        len = std::strtoull(head.c_str() + p + 17, nullptr, 10);
    }
    while (in_.size() < len) fill();
    body = in_.substr(0, len);
    // Just this answer is removed; bytes beyond it stay in the buffer for the next call.
    in_.erase(0, len);
    return status;
  }

 private:
  void fill() {
    char b[16384];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    // An orderly close by the peer (0) counts as a failure too, since fill is called only while an
    // answer is still incomplete.
    if (n <= 0) fail("connection closed");
    in_.append(b, static_cast<size_t>(n));
  }
  int fd_ = -1;
  std::string in_;
};

double cpuSeconds(long pid) {
  // Without a pid both readings of a run are 0, so the reported CPU difference is 0 as well.
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The command name stands in parentheses and may itself hold spaces or a ')', so counting fields
  // is reliable only from the last one.
  auto rp = s.rfind(')');
  if (rp == std::string::npos) return 0;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  const char* p = s.c_str() + rp + 2;
  unsigned long long ut = 0, st = 0;
  int field = 3;
  // Starting at field 3, each space passed moves on one field; after 11 spaces p points at the
  // first digit of field 14.
  while (*p && field < 14) {
    if (*p++ == ' ') ++field;
  }
  if (std::sscanf(p, "%llu %llu", &ut, &st) != 2) return 0;
  // The counters are in clock ticks: with 100 ticks per second, a sum of 250 gives 2.5 seconds,
  // and differences under 10 ms cannot be seen.
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKiB(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A PNG signature then random bytes: an allowed type that does not compress.
std::string pngData(size_t n) {
  std::string d(n, '\0');
  // The fixed seed gives the same bytes on each call for a given size, so runs stay comparable.
  std::mt19937_64 rng(42);
  // Whole 8-byte words are filled and a remainder stays zero: n = 20 gives 16 random bytes and 4
  // zero bytes.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t x = rng();
    std::memcpy(d.data() + i, &x, 8);
  }
  static const char sig[] = "\x89PNG\r\n\x1a\n";
  std::memcpy(d.data(), sig, std::min<size_t>(8, n));
  return d;
}

// A plain text search, not a JSON parser: it needs "name":"value" without spaces around the colon
// and does not decode escapes. The 4 added to the name's length covers its two quotes, the colon
// and the value's opening quote. An absent name gives an empty string.
std::string field(const std::string& json, const std::string& name) {
  auto p = json.find("\"" + name + "\":\"");
  if (p == std::string::npos) return {};
  p += name.size() + 4;
  return json.substr(p, json.find('"', p) - p);
}

std::string list(const std::vector<double>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    char b[32];
    std::snprintf(b, sizeof b, "%s%.3f", i ? "," : "", v[i]);
    s += b;
  }
  return s + "]";
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One multipart upload of `data`, sent in 64 KiB writes like a client
// reading a file from disk.
std::string uploadSingle(const sockaddr_in& sa, const std::string& host, const std::string& token,
                         const std::string& data) {
  const std::string boundary = "zervBenchBoundary7f3a";
  std::string pre = "--" + boundary +
                    "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.png\""
                    "\r\nContent-Type: image/png\r\n\r\n";
  std::string post = "\r\n--" + boundary + "--\r\n";
  // Each upload opens its own connection, so the time measured by the caller includes the connect.
  Conn c(sa);
  // Content-Length must count the part header, the data and the closing boundary together, so all
  // three sizes are known before the first byte is sent.
  c.send("POST /api/upload HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
         std::to_string(pre.size() + data.size() + post.size()) + "\r\n\r\n" + pre);
  // The last slice takes what is left: 150000 bytes go out as 65536, 65536 and 18928.
  for (size_t i = 0; i < data.size(); i += 65536)
    c.send(data.data() + i, std::min<size_t>(65536, data.size() - i));
  c.send(post);
  std::string body;
  int st = c.response(body);
  if (st != 201) fail("upload answered " + std::to_string(st) + ": " + body);
  return field(body, "filename");
}

int cmdSingle(const Opts& o) {
  sockaddr_in sa = parseUrl(o.get("url"));
  const std::string host = o.get("url").substr(7);
  const std::string token = o.get("token");
  const long pid = o.num("server-pid", 0);
  const std::string data = pngData(static_cast<size_t>(o.num("size", 10 << 20)));
  const int reps = static_cast<int>(o.num("reps", 3));

  // Warm-up: the first upload creates directories and the pools' buffers.
  std::string stored = uploadSingle(sa, host, token, pngData(1 << 20));
  std::vector<double> rates, cpu, growth;
  for (int i = 0; i < reps; ++i) {
    std::atomic<bool> stop{false};
    // The baseline is read before the sampler starts. From then on only the sampler writes peak,
    // and this thread reads it after join, so a plain long is enough.
    long base = pid > 0 ? rssKiB(pid) : 0, peak = base;
    std::thread sampler([&] {
      while (pid > 0 && !stop.load()) {
        peak = std::max(peak, rssKiB(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    double c0 = cpuSeconds(pid), t0 = now();
    std::string err;
    // The error is kept rather than passed on at once: leaving this scope with the sampler still
    // joinable would call std::terminate. It is raised again after the join.
    try {
      stored = uploadSingle(sa, host, token, data);
    } catch (const std::exception& e) {
      err = e.what();
    }
    // The clock is read before the CPU time here and after it at the start, which keeps the /proc
    // reads out of the timed window.
    double t1 = now(), c1 = cpuSeconds(pid);
    stop = true;
    sampler.join();
    if (!err.empty()) fail(err);
    rates.push_back(static_cast<double>(data.size()) / kMiB / (t1 - t0));
    cpu.push_back(c1 - c0);
    growth.push_back(static_cast<double>(peak - base));
  }
  std::printf(
      "{\"cmd\":\"single\",\"bytes\":%zu,\"mib_per_s\":%s,\"server_cpu_s\":%s,"
      "\"rss_growth_kib\":%s,\"stored\":\"%s\"}\n",
      data.size(), list(rates).c_str(), list(cpu).c_str(), list(growth).c_str(), stored.c_str());
  return 0;
}

int cmdResumable(const Opts& o) {
  sockaddr_in sa = parseUrl(o.get("url"));
  const std::string host = o.get("url").substr(7);
  const std::string token = o.get("token");
  const long pid = o.num("server-pid", 0);
  const std::string data = pngData(static_cast<size_t>(o.num("size", 10 << 20)));
  const size_t chunk = static_cast<size_t>(o.num("chunk", 262144));
  const int reps = static_cast<int>(o.num("reps", 3));
  const std::string auth = "\r\nAuthorization: Bearer " + token;

  std::vector<double> rates, cpu;
  for (int i = 0; i <= reps; ++i) {  // run 0 warms up
    Conn c(sa);
    std::string initBody =
        "{\"filename\":\"bench.png\",\"size\":" + std::to_string(data.size()) + "}";
    c.send("POST /api/upload/init HTTP/1.1\r\nHost: " + host + auth +
           "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(initBody.size()) + "\r\n\r\n" + initBody);
    std::string body;
    // Creating the upload is outside the measured window; the clock starts once the id is known.
    if (int st = c.response(body); st != 200) fail("init answered " + std::to_string(st));
    const std::string id = field(body, "upload_id");
    double c0 = cpuSeconds(pid), t0 = now();
    // Chunks go one at a time, each waiting for its answer, so the rate includes a round trip per
    // chunk. The default 10 MiB in chunks of 262144 bytes makes 40 requests.
    for (size_t off = 0; off < data.size(); off += chunk) {
      size_t n = std::min(chunk, data.size() - off);
      c.send("PATCH /api/upload/" + id + " HTTP/1.1\r\nHost: " + host + auth +
             "\r\nUpload-Offset: " + std::to_string(off) +
             "\r\nContent-Type: application/offset+octet-stream\r\nContent-Length: " +
             std::to_string(n) + "\r\n\r\n");
      c.send(data.data() + off, n);
      int st = c.response(body);
      if (st != 200 && st != 201) fail("chunk answered " + std::to_string(st) + ": " + body);
    }
    double t1 = now(), c1 = cpuSeconds(pid);
    // The warm-up does the full upload and fails like any other run, but its figures are dropped.
    if (i == 0) continue;
    rates.push_back(static_cast<double>(data.size()) / kMiB / (t1 - t0));
    cpu.push_back(c1 - c0);
  }
  std::printf(
      "{\"cmd\":\"resumable\",\"bytes\":%zu,\"chunk\":%zu,\"mib_per_s\":%s,"
      "\"server_cpu_s\":%s}\n",
      data.size(), chunk, list(rates).c_str(), list(cpu).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zerv-files single|resumable --url U --token T [options]\n");
    return 2;
  }
  Opts o;
  // Options are strict name and value pairs, stored without the dashes; a repeated name keeps its
  // last value.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) {
      std::fprintf(stderr, "unexpected argument %s\n", argv[i]);
      return 2;
    }
    o.v[argv[i] + 2] = argv[i + 1];
  }
  const std::string cmd = argv[1];
  try {
    if (cmd == "single") return cmdSingle(o);
    if (cmd == "resumable") return cmdResumable(o);
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
  } catch (const std::exception& e) {
    // A failed run still yields a JSON line on stdout, with exit code 1; usage errors go to stderr
    // with code 2.
    std::printf("{\"cmd\":\"%s\",\"error\":\"%s\"}\n", cmd.c_str(), e.what());
    return 1;
  }
}
