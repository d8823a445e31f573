// Lets a test wait until another of its threads is blocked (for example
// queued on a mutex), so that an interleaving happens for certain.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace zerv::test {

// Whether thread `tid` of this process is asleep (blocked).
inline bool threadAsleep(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

}  // namespace zerv::test
