// Host programs (ip, wg, docker, ufw, ...) run as children: separate
// arguments and no shell, so no outside text can change what runs; a time
// limit, so a hung program never holds a worker for good; and no descriptor of
// the server leaks into the child. Every call blocks: run it on the workers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace zerv::proc {

struct Options {
  // After this the child's whole process group is killed (SIGKILL) and the
  // run is reported as an error.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Standard error captured together with standard output.
  bool mergeOutput = true;
  // Written to the child's standard input, which is then closed (empty: /dev/null).
  std::string input;
  // Bytes kept of each captured stream; the rest is read and dropped.
  size_t maxOutput = size_t{1} << 20;
};

struct Output {
  int exitCode = -1;  // exit status, or 128 + signal when a signal ended it
  std::string out;    // standard output (and error when merged)
  std::string err;    // standard error when not merged
};

// Runs argv[0] (looked up on PATH) with the rest as its arguments, in a process
// group of its own, with default signal handling and an empty signal mask.
// A failure to start and a run past the time limit are errors; a non-zero exit
// is not (look at exitCode).
Result<Output> Run(const std::vector<std::string>& argv, const Options& opts = {});

// Kills the process group of every child that Run is waiting for, so that
// none outlives the server; those runs end as killed (exit code 137).
void KillAll();

// A long-lived child whose standard output and error (merged) are read line by
// line, such as a log follower. Destruction kills its process group and reaps it.
class Stream {
 public:
  static Result<std::unique_ptr<Stream>> Start(const std::vector<std::string>& argv);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next line without its line end; std::nullopt at the end of the output
  // or after Cancel(). Blocks. A line longer than maxLine bytes is an error
  // ("line too long").
  Result<std::optional<std::string>> ReadLine(size_t maxLine);
  // Thread-safe and idempotent: kills the child and wakes a blocked ReadLine.
  void Cancel();
  pid_t pid() const { return pid_; }

 private:
  Stream(pid_t pid, int out, int wake) : pid_(pid), out_(out), wake_(wake) {}
  void killGroup();

  pid_t pid_;
  int out_;
  int wake_;  // eventfd written by Cancel()
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> killed_{false};
  std::string buf_;
  bool eof_ = false;
};

}  // namespace zerv::proc
