/*
 * Runs child programs in two ways on top of one spawn() helper. Run feeds input, collects output
 * and waits for the exit under a deadline, all in one poll loop, while Stream keeps a child going
 * and hands out its output line by line until it ends or is cancelled. Each child leads its own
 * process group, so signalling the negative pid also reaches descendants that stayed in the group.
 * Run's children are listed in live() under liveMu for KillAll; a Stream child is not listed and
 * is killed by Cancel or the destructor.
 */
#include "util/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace zerv::proc {

namespace {

using Clock = std::chrono::steady_clock;

// A plain holder without a destructor: whoever receives it must close the descriptors and reap the
// pid.
struct Spawned {
  pid_t pid = -1;
  int in = -1;   // our end of the child's standard input, or -1
  int out = -1;  // our end of its standard output (and error when merged)
  int err = -1;  // our end of its standard error when apart, or -1
};

// Resets the variable to -1, so closing twice does nothing and the poll loop in Run can tell which
// pipes are still open.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string progName(const std::vector<std::string>& argv) {
  return argv.empty() ? std::string("(none)") : argv[0];
}

// Whole seconds print as seconds, the rest as milliseconds: 30000 gives 30s and 1500 gives 1500ms.
std::string formatLimit(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Follows the shell convention for signals: a child ended by SIGKILL, which is 9, gives 137.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Our ends are close-on-exec so that no other child inherits them; the
// child's ends are moved onto 0-2, and everything from 3 up is closed in it.
Result<Spawned> spawn(const std::vector<std::string>& argv, bool withInput, bool separateErr) {
  if (argv.empty() || argv[0].empty()) return Error{"no program to run"};
  int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inP, outP, errP}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  // Any pipe may fail after earlier ones were opened. Unopened slots still hold -1, so closeAll
  // can run at any stage, and errno is saved first because close may change it.
  if ((withInput && ::pipe2(inP, O_CLOEXEC) != 0) || ::pipe2(outP, O_CLOEXEC) != 0 ||
      (separateErr && ::pipe2(errP, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return Error{progName(argv) + ": " + std::strerror(e)};
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (withInput)
    posix_spawn_file_actions_adddup2(&fa, inP[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
  // Without separateErr both outputs share one pipe, which keeps them in the order they were
  // written.
  posix_spawn_file_actions_adddup2(&fa, separateErr ? errP[1] : outP[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The server blocks SIGINT/SIGTERM for sigwait and ignores SIGPIPE; a child
  // must start with neither, or it could not be stopped the usual way.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid, which the kill(-pid) calls rely on.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to the caller's strings, which outlive the spawn call; the list must end
  // with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // Looks the program up in PATH when the name has no slash. The error comes back as the return
  // value, not in errno.
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return Error{progName(argv) + ": " + std::strerror(rc)};
  }

  Spawned s;
  s.pid = pid;
  // The parent must drop its copies of the child's ends. If it kept the write ends, the output
  // pipes would never report end of file.
  closeFd(inP[0]);
  closeFd(outP[1]);
  closeFd(errP[1]);
  s.in = inP[1];
  s.out = outP[0];
  s.err = errP[0];
  // Only our ends become non-blocking, so drain and the input write return instead of stalling the
  // poll loop.
  for (int fd : {s.in, s.out, s.err})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return s;
}

// Children that Run is waiting for: a pid leaves the set before it is reaped,
// so KillAll never signals a reused pid.
std::mutex liveMu;
std::set<pid_t>& live() {
  static std::set<pid_t> pids;
  return pids;
}

// The kill comes before the pid is unlisted and reaped: until waitpid collects the child its pid
// cannot be reused. SIGKILL cannot be caught, so the wait needs no time limit of its own.
void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  {
    std::lock_guard lk(liveMu);
    live().erase(pid);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Reads what is there into dst (up to cap bytes kept); false at end of file.
bool drain(int fd, std::string& dst, size_t cap) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Output beyond the cap is still read but thrown away, because a full pipe would block the
      // child. With a cap of 100 and 90 bytes held, a read of 50 keeps 10.
      size_t keep = dst.size() < cap ? std::min(cap - dst.size(), size_t(n)) : 0;
      dst.append(buf, keep);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // An empty pipe that is still open counts as success; any other read error is treated like end
    // of file.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

Result<Output> Run(const std::vector<std::string>& argv, const Options& opts) {
  auto sp = spawn(argv, !opts.input.empty(), !opts.mergeOutput);
  if (!sp) return sp.error();
  Spawned s = *sp;
  {
    std::lock_guard lk(liveMu);
    live().insert(s.pid);
  }
  struct Unlist {
    pid_t pid;
    ~Unlist() {
      std::lock_guard lk(liveMu);
      live().erase(pid);
    }
  };
  Output res;
  const auto deadline = Clock::now() + opts.timeout;
  // A pidfd becomes readable when the child exits, so one poll call can wait for the pipes and the
  // exit together. If the call fails it is -1 and the loop checks at short intervals instead.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0));
  size_t written = 0;
  bool exited = false;
  int status = 0;

  Unlist unlist{s.pid};
  auto reap = [&](int flags) {
    // Once waitpid can succeed the pid may be reused: stop listing it first.
    // WNOHANG peeks with waitid so the child stays a zombie until unlisted.
    if (flags & WNOHANG) {
      siginfo_t info{};
      // With WNOHANG, waitid also returns 0 when the child is still running; the zeroed si_pid
      // tells that case apart.
      if (::waitid(P_PID, s.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return;
    }
    {
      std::lock_guard lk(liveMu);
      live().erase(s.pid);
    }
    pid_t r;
    do {
      r = ::waitpid(s.pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == s.pid) exited = true;
  };

  // Normally runs until the child has exited. Closed output alone does not end it, since a child
  // may close its output and keep working.
  while (!exited || s.out >= 0 || s.err >= 0) {
    if (exited) {
      // Everything the child wrote is in the pipes now; a grandchild that
      // kept them open must not hold us up.
      if (s.out >= 0) drain(s.out, res.out, opts.maxOutput);
      if (s.err >= 0) drain(s.err, res.err, opts.maxOutput);
      break;
    }
    // Rounds down to whole milliseconds, so less than one millisecond left already counts as timed
    // out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      closeFd(s.in);
      closeFd(s.out);
      closeFd(s.err);
      if (pidfd >= 0) ::close(pidfd);
      killAndReap(s.pid);
      return Error{
          fmt::format("{}: timed out after {}", progName(argv), formatLimit(opts.timeout))};
    }
    pollfd fds[4];
    // Only open descriptors enter the array, so their positions vary from round to round; an index
    // of -1 means not polled this time.
    int n = 0, iIn = -1, iOut = -1, iErr = -1, iPid = -1;
    if (s.in >= 0) fds[iIn = n++] = {s.in, POLLOUT, 0};
    if (s.out >= 0) fds[iOut = n++] = {s.out, POLLIN, 0};
    if (s.err >= 0) fds[iErr = n++] = {s.err, POLLIN, 0};
    if (pidfd >= 0) fds[iPid = n++] = {pidfd, POLLIN, 0};
    // Without a pidfd the child's end is found by asking now and then.
    int wait = pidfd >= 0 ? static_cast<int>(std::min<int64_t>(left.count(), 60000))
                          : static_cast<int>(std::min<int64_t>(left.count(), 20));
    int pr = ::poll(fds, n, wait);
    if (pr < 0 && errno != EINTR) break;
    if (iIn >= 0 && fds[iIn].revents) {
      // The child has closed its input, so the rest of the text is dropped. This is not treated as
      // a failure of the run.
      if (fds[iIn].revents & (POLLERR | POLLHUP)) {
        closeFd(s.in);
      } else {
        // The pipe may take only part of the text. If it accepts 65536 of 100000 bytes, the next
        // round continues at 65536 with 34464 left. Closing after the last byte gives the child
        // its end of file.
        ssize_t w = ::write(s.in, opts.input.data() + written, opts.input.size() - written);
        if (w > 0) written += size_t(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == opts.input.size())
          closeFd(s.in);
      }
    }
    if (iOut >= 0 && fds[iOut].revents && !drain(s.out, res.out, opts.maxOutput)) closeFd(s.out);
    if (iErr >= 0 && fds[iErr].revents && !drain(s.err, res.err, opts.maxOutput)) closeFd(s.err);
    if (pidfd < 0 || (iPid >= 0 && fds[iPid].revents)) reap(WNOHANG);
  }
  closeFd(s.in);
  closeFd(s.out);
  closeFd(s.err);
  if (pidfd >= 0) ::close(pidfd);
  if (!exited) reap(0);
  res.exitCode = exitCodeOf(status);
  return res;
}

void KillAll() {
  // Holding the lock while signalling keeps the listed pids from being unlisted and reaped in
  // between. Reaping is left to the Run calls that own them.
  std::lock_guard lk(liveMu);
  for (pid_t pid : live()) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

Result<std::unique_ptr<Stream>> Stream::Start(const std::vector<std::string>& argv) {
  // Created before the child, so a failure here leaves no process to clean up.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Error{progName(argv) + ": " + std::strerror(errno)};
  // The child reads from /dev/null, and its standard error arrives in the same pipe as its output.
  auto sp = spawn(argv, false, false);
  if (!sp) {
    ::close(wake);
    return sp.error();
  }
  return std::unique_ptr<Stream>(new Stream(sp->pid, sp->out, wake));
}

Stream::~Stream() {
  // Killing first keeps the following waitpid from waiting on a child that would run on.
  killGroup();
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  if (out_ >= 0) ::close(out_);
  ::close(wake_);
}

void Stream::killGroup() {
  // The exchange lets only the first caller send the signals, so Cancel followed by the destructor
  // signals once.
  if (!killed_.exchange(true)) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

void Stream::Cancel() {
  // The flag is set before the wake-up, so a reader woken by either the eventfd or the closing
  // pipe finds it set.
  cancelled_ = true;
  killGroup();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
}

// Returns a line without its newline, an empty optional at the end or after Cancel, or an error.
// Buffered lines are served before the pipe is read again, and cancelling takes priority over
// them.
Result<std::optional<std::string>> Stream::ReadLine(size_t maxLine) {
  for (;;) {
    if (cancelled_) return std::optional<std::string>();
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      if (nl > maxLine) return Error{"line too long"};
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Stops an unfinished line from growing the buffer without bound; a line of exactly maxLine
    // bytes is still allowed.
    if (buf_.size() > maxLine) return Error{"line too long"};
    if (eof_) {
      // Text after the last newline is returned once as a final line; the next call finds the
      // buffer empty and reports the end.
      if (buf_.empty()) return std::optional<std::string>();
      std::string last = std::move(buf_);
      buf_.clear();
      return std::optional<std::string>(std::move(last));
    }
    pollfd fds[2] = {{out_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // After an interrupted poll both revents are still zero, so the loop simply starts over and
    // checks cancelled_ again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Error{std::strerror(errno)};
    if (fds[1].revents || cancelled_) return std::optional<std::string>();
    if (fds[0].revents) {
      char tmp[16384];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n > 0)
        buf_.append(tmp, size_t(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        eof_ = true;
    }
  }
}

}  // namespace zerv::proc
