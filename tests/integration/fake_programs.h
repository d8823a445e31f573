// Fake host programs (docker, ip, wg, ufw, ...) for tests: a directory put
// first on this test process's PATH, so servers started afterwards run the
// fakes, which record their arguments and do what the test tells them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace zt {

class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // Installs `name` as a /bin/sh script that records its arguments and then
  // runs `body`, which may use "$@", sleep, print or exit non-zero.
  void add(const std::string& name, const std::string& body = "exit 0");
  // The recorded calls of `name`, oldest first, each as its argument list.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  // The same, each call's arguments joined with single spaces.
  std::vector<std::string> lines(const std::string& name) const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string oldPath_;
};

}  // namespace zt
