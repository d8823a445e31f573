#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http_exchange.h"

namespace zt {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

TempDir::TempDir() {
  std::random_device rd;
  auto base = fs::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto p = base / ("zerv-test-" + std::to_string(rd()) + std::to_string(::getpid()));
    // create_directory returns false when the directory already exists, so a name clash leads to
    // another random name instead of two tests sharing one directory.
    if (fs::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create temp dir");
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is there for a
  // child started right after. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << content;
}

namespace {

// Binds 127.0.0.1:port (0: any) and returns the port bound, or 0.
int bindLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) got = ntohs(a.sin_port);
  }
  ::close(fd);
  return got;
}

}  // namespace

namespace {

// The first port of this process's block. Blocks are claimed with a lock
// file held until the process ends, so two test processes never share one
// (the process id alone picks the same block for ids 1,100 apart).
int portBlock(int blockSize, int blocks, int first) {
  static const int base = [&] {
    const fs::path dir = fs::temp_directory_path() / "zerv-test-ports";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const int start = static_cast<int>(::getpid() % blocks);
    for (int i = 0; i < blocks; ++i) {
      const int b = (start + i) % blocks;
      const std::string lock = (dir / (std::to_string(b) + ".lock")).string();
      // Never closed: the lock goes with the process.
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) break;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return first + b * blockSize;
      ::close(fd);
    }
    return first + start * blockSize;  // no lock directory: as before
  }();
  return base;
}

}  // namespace

int freePort() {
  // Tests run side by side as processes of their own. A port the kernel
  // hands out for port 0 can be handed to another test before our server
  // binds it, and that test's server then answers our requests. So each
  // process takes its ports from a block of its own, below the range the
  // kernel uses for outgoing connections.
  static std::atomic<int> next{0};
  constexpr int kBlock = 20, kBlocks = 1100, kFirst = 10000;
  const int base = portBlock(kBlock, kBlocks, kFirst);
  for (int i = 0; i < kBlock; ++i) {
    const int port = base + next++ % kBlock;
    if (bindLoopback(port) == port) return port;
  }
  return bindLoopback(0);
}

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int spawn(const fs::path& cwd, const std::vector<std::string>& args, const fs::path& logFile) {
  int pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit, which skips the exit handlers and buffered output it
    // inherited from the test process.
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    // Truncating gives each start attempt a fresh log, so a bind error from an earlier attempt
    // cannot be mistaken for a new one.
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::dup2(fd, 1);
    std::vector<char*> argv;
    std::string bin = ZERV_BINARY;
    argv.push_back(bin.data());
    // execv takes mutable char pointers, so the arguments are copied. The copy must not change
    // once argv points into it.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int waitExit(int pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    int r = ::waitpid(pid, &status, WNOHANG);
    // waitpid returns 0 while the child runs. An exit with 3 gives 3, and a death by signal 9
    // gives 128 + 9 = 137; neither can collide with the -1 used for a timeout.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout the child is still running and not reaped; that is left to the caller.
  return -1;
}

}  // namespace

ExitResult runServer(const fs::path& cwd, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout) {
  auto logFile = cwd / "run.log";
  int pid = spawn(cwd, args, logFile);
  ExitResult r;
  r.code = waitExit(pid, timeout);
  // Kill and reap a server that kept running, so that nothing is still writing when the log is
  // read.
  if (r.code == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  r.log = readFile(logFile);
  return r;
}

TestServer::TestServer(const std::string& extraToml, bool startNow) {
  port_ = freePort();
  // The limiter values are high so that ordinary tests do not run into it. extraToml lands after
  // the [ratelimit] table, so it has to open with its own table header unless its keys belong
  // there.
  std::string toml =
      "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port_) +
      "\n\n[auth]\njwt_secret = \"test-secret-0123456789\"\n\n[database]\npath = \"" +
      (dir_.path() / "data" / "zerv.db").string() + "\"\n\n[uploads]\ndir = \"" +
      (dir_.path() / "data" / "uploads").string() + "\"\n\n[gameservers]\ndata_dir = \"" +
      (dir_.path() / "gs" / "data").string() +
      "\"\n\n[ratelimit]\nrequests_per_second = 10000.0\nburst = 10000\n\n" + extraToml;
  dir_.write("zerv.toml", toml);
  if (startNow) start();
}

TestServer::~TestServer() {
  // The guard matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void TestServer::start() {
  // The port was free when chosen, but a parallel test (or any outgoing
  // connection) may take it before the server binds: then choose another.
  for (int attempt = 0;; ++attempt) {
    try {
      startOnce();
      return;
    } catch (const std::runtime_error& e) {
      // Attempts run from 0 to 4, so five starts at most. A failure for another reason is passed
      // on at once, since a new port would not cure it.
      if (attempt == 4 || std::string(e.what()).find("address already in use") == std::string::npos)
        throw;
    }
    // The trailing newline makes the match exact: "port = 4000\n" is not found inside "port =
    // 40001\n". Only this line is replaced, so a configuration the test wrote itself keeps its
    // other settings.
    const std::string oldPort = "port = " + std::to_string(port_) + "\n";
    port_ = freePort();
    std::string toml = readFile(dir_.path() / "zerv.toml");
    if (auto at = toml.find(oldPort); at != std::string::npos)
      toml.replace(at, oldPort.size(), "port = " + std::to_string(port_) + "\n");
    dir_.write("zerv.toml", toml);
  }
}

void TestServer::launch() {
  pid_ = spawn(dir_.path(), {"zerv.toml"}, dir_.path() / "server.log");
}

void TestServer::startOnce() {
  pid_ = spawn(dir_.path(), {"zerv.toml"}, dir_.path() / "server.log");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("server exited during start-up:\n" + log());
    }
    try {
      if (request("GET", "/api/health").status == 200) return;
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("server did not start:\n" + log());
}

void TestServer::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int TestServer::stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int code = waitExit(pid_, timeout);
  // After a timeout the pid is kept, so a second stop with a stronger signal, or the destructor,
  // can still end the process.
  if (code != -1) pid_ = -1;
  return code;
}

std::string TestServer::log() const {
  return readFile(dir_.path() / "server.log");
}

bool TestServer::waitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The log is read at least once, even with a zero timeout.
  do {
    if (log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

HttpResponse TestServer::request(const std::string& method, const std::string& target,
                                 const std::string& body,
                                 const std::map<std::string, std::string>& headers) const {
  if (tls_)
    return httpsRequest(tls_->port ? tls_->port : port_, *tls_, method, target, body, headers);
  return httpRequest(port_, method, target, body, headers);
}

HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         const std::string& body, const std::map<std::string, std::string>& headers,
                         const std::string& sourceAddress) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.socket().open(asio::ip::tcp::v4());
  stream.socket().bind({asio::ip::make_address(sourceAddress), 0});
  stream.expires_after(std::chrono::seconds(30));
  stream.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  HttpResponse out = exchangeOnce(stream, "127.0.0.1", method, target, body, headers);
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return out;
}

std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. After a failed send the answer is still read, since a server may
    // reply before it has taken all the input.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    // A remainder of 0.4 ms is cut to 0, and a negative one would make poll wait without limit, so
    // at least 1 ms is passed.
    if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zt
