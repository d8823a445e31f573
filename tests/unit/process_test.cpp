/*
 * Runs real shell commands to check how child processes are started, fed, read, limited and
 * killed. proc::Run collects the output of a whole run and returns it with the exit code, while
 * proc::Stream hands out lines as they come and can be cancelled from another thread. The kill
 * tests pass process ids through files or pid() and then look them up under /proc, so they need
 * Linux.
 */
#include "util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

using namespace zerv;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> sh(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

// True while the process exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // spaces or a ")", hence the search from the right. In "42 (sh) S 1" the last ")" is at index 6
  // and the state at 8.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits up to two seconds for a pid written by a shell. The file can exist while still empty, as
// the shell creates it before echo writes, so a failed parse means trying again. 0 means it never
// came.
pid_t readPid(const std::filesystem::path& p) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(p);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

}  // namespace

TEST(ProcessRun, CapturesOutputAndExitStatus) {
  // A child killed by signal n reports 128 + n, so the kill -9 row expects 137 from a run that
  // still counts as ok.
  struct Case {
    const char* name;
    std::string script;
    bool merge;
    int code;
    std::string out, err;
  } cases[] = {
      {"merged", "echo out; echo err >&2; exit 3", true, 3, "out\nerr\n", ""},
      {"apart", "echo out; echo err >&2", false, 0, "out\n", "err\n"},
      {"killed by a signal", "kill -9 $$", true, 128 + SIGKILL, "", ""},
  };
  for (const auto& c : cases) {
    proc::Options o;
    o.mergeOutput = c.merge;
    auto r = proc::Run(sh(c.script), o);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
    EXPECT_EQ(r->exitCode, c.code) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
  }
}

TEST(ProcessRun, PassesInputAndBoundsOutput) {
  proc::Options o;
  o.input = std::string(200000, 'x');  // larger than a pipe's buffer
  auto r = proc::Run({"wc", "-c"}, o);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->out, "200000\n");

  proc::Options small;
  small.maxOutput = 1000;
  // Output past maxOutput is dropped and does not fail the run: of 300000 bytes 1000 are kept, and
  // the shell still gets to its last command and exits with 0.
  r = proc::Run(sh("head -c 300000 /dev/zero; echo done >&2"), small);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out.size(), 1000u);
}

TEST(ProcessRun, MissingProgramIsAnError) {
  // A program that cannot be started is an error of Run itself, not an exit code such as the
  // shell's 127. An empty command line is refused as well.
  auto r = proc::Run({"zerv-no-such-program", "x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "zerv-no-such-program: No such file or directory");
  EXPECT_FALSE(proc::Run({}).ok());
}

TEST(ProcessRun, TimeoutKillsTheWholeGroup) {
  auto dir = std::filesystem::temp_directory_path() / ("zerv-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  proc::Options o;
  o.timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  // The script records the pid of its background sleep and then its own, and wait keeps it running
  // until the limit strikes. Killing the shell alone would leave the sleep behind.
  auto r = proc::Run(sh("sleep 30 & echo $! > " + (dir / "child").string() + "; echo $$ > " +
                        (dir / "self").string() + "; wait"),
                     o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "/bin/sh: timed out after 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  pid_t self = readPid(dir / "self"), child = readPid(dir / "child");
  ASSERT_GT(self, 0);
  ASSERT_GT(child, 0);
  // The orphaned sleep is reaped by another process, so its end may show a little later; up to one
  // second is allowed.
  for (int i = 0; i < 100 && alive(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(self));
  EXPECT_FALSE(alive(child)) << "a grandchild outlived the time limit";
  std::filesystem::remove_all(dir);
}

TEST(ProcessRun, ExitingChildIsNotHeldUpByAGrandchild) {
  // The grandchild keeps the output pipe open; the run still ends with the child.
  proc::Options o;
  o.timeout = 10s;
  auto started = std::chrono::steady_clock::now();
  // The background sleep lasts 20s, longer than the 10s limit, so waiting for the pipe to close
  // would end in a timeout.
  auto r = proc::Run(sh("echo hi; (sleep 20 &) ; exit 0"), o);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->out, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(ProcessRun, ChildGetsNoDescriptorsAndDefaultSignals) {
  // Deliberately without O_CLOEXEC, and high enough not to be the shell's own.
  int opened = ::open("/dev/null", O_RDONLY);
  // dup2 leaves close-on-exec off on the new descriptor, so it would reach the child unless Run
  // closes it.
  int leaked = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked mask and an ignored signal both survive fork and exec. They are set here so that the
  // child shows defaults only if Run resets them.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  auto fds = proc::Run(sh("for f in /proc/$$/fd/*; do echo ${f##*/}; done"));
  // grep reads its own status: a shell may block signals for a moment around
  // its own children, so the shell's status would not tell.
  auto status = proc::Run(sh("exec grep -E '^Sig(Blk|Ign)' /proc/self/status"));

  ::signal(SIGPIPE, oldPipe);
  // Restored before the first check on the results, because a failing ASSERT leaves the test at
  // once and would keep the altered signal state for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);

  ASSERT_TRUE(fds.ok()) << fds.message();
  EXPECT_EQ(fds->out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << fds->out;
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_NE(status->out.find("SigBlk:\t0000000000000000"), std::string::npos) << status->out;
  // SIGPIPE is bit 13 (0x1000): no longer ignored in the child.
  auto ign = status->out.substr(status->out.find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & 0x1000u, 0u) << status->out;
}

TEST(ProcessStream, ReadsLinesUntilTheEnd) {
  // Covers three line endings: a plain newline, a CRLF whose carriage return is removed, and a
  // last line that simply ends with the output.
  auto s = proc::Stream::Start(sh("printf 'one\\ntwo\\r\\nthree'"));
  ASSERT_TRUE(s.ok()) << s.message();
  std::vector<std::string> got;
  for (;;) {
    auto l = (*s)->ReadLine(100);
    ASSERT_TRUE(l.ok()) << l.message();
    // An ok result holding no line marks the end of the output, which keeps it apart from a read
    // error.
    if (!*l) break;
    got.push_back(**l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(ProcessStream, LineOverTheLimitIsAnError) {
  auto s = proc::Stream::Start(sh("head -c 70000 /dev/zero | tr '\\0' a; echo"));
  ASSERT_TRUE(s.ok()) << s.message();
  auto l = (*s)->ReadLine(65536);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.message(), "line too long");
}

TEST(ProcessStream, CancelWakesTheReaderAndKillsTheChild) {
  // exec replaces the shell with sleep, so the stream's pid is the sleeping process itself.
  auto s = proc::Stream::Start(sh("echo first; exec sleep 30"));
  ASSERT_TRUE(s.ok()) << s.message();
  auto& stream = **s;
  auto first = stream.ReadLine(100);
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ(**first, "first");
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stream.Cancel();
  });
  auto next = stream.ReadLine(100);  // blocks until cancelled
  canceller.join();
  ASSERT_TRUE(next.ok());
  // Cancelling looks like a normal end of output to the reader, not like an error.
  EXPECT_FALSE(*next);
  // Taken before the reset, which destroys the stream that the reference points to.
  pid_t pid = stream.pid();
  s->reset();  // reaps
  EXPECT_FALSE(alive(pid));
}

TEST(ProcessRun, KillAllEndsRunsUnderWay) {
  // Filled by the runner thread and read only after its join, so it needs no lock.
  std::optional<Result<proc::Output>> r;
  std::thread runner([&] { r.emplace(proc::Run(sh("sleep 30; echo late"))); });
  // KillAll only reaches runs that have started: ask until this one ends.
  auto started = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread killer([&] {
    while (!done) {
      proc::KillAll();
      std::this_thread::sleep_for(20ms);
    }
  });
  runner.join();
  done = true;
  killer.join();
  ASSERT_TRUE(r && r->ok()) << (r ? r->message() : "no result");
  // Being killed is a finished run with code 137, not an error. The empty output shows that the
  // shell died too, as it would otherwise have gone on to echo.
  EXPECT_EQ((*r)->exitCode, 128 + SIGKILL);
  EXPECT_EQ((*r)->out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}
