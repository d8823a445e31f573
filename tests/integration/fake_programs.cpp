/*
 * Puts shell scripts in front of the real programs and reads back how they were called. Each
 * script appends its arguments to a log beside the bin directory, which calls() splits up again
 * and lines() joins for simple comparisons. PATH belongs to the whole process and is put back by
 * the destructor.
 */
#include "fake_programs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zt {

namespace fs = std::filesystem;

FakePrograms::FakePrograms() {
  const char* p = std::getenv("PATH");
  // getenv gives null for an unset variable, and the text is copied because setenv may invalidate
  // the pointer.
  oldPath_ = p ? p : "";
  fs::create_directories(dir_.path() / "bin");
  std::string path = (dir_.path() / "bin").string() + ":" + oldPath_;
  ::setenv("PATH", path.c_str(), 1);
}

FakePrograms::~FakePrograms() {
  ::setenv("PATH", oldPath_.c_str(), 1);
}

void FakePrograms::add(const std::string& name, const std::string& body) {
  // One call per line, arguments separated by the unit separator (0x1f), so
  // arguments with spaces are recorded whole. The append is one write.
  const fs::path log = dir_.path() / (name + ".calls");
  const fs::path bin = dir_.path() / "bin" / name;
  std::ofstream out(bin, std::ios::trunc);
  out << "#!/bin/sh\n"
      << "line=''\n"
      << "for a in \"$@\"; do line=\"$line$a$(printf '\\037')\"; done\n"
      << "printf '%s\\n' \"$line\" >> '" << log.string() << "'\n"
      << body << "\n";
  // Closing writes out the buffered text; a script still open for writing may also refuse to run.
  out.close();
  ::chmod(bin.c_str(), 0755);
}

std::vector<std::vector<std::string>> FakePrograms::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> res;
  // A program that was never called has no log, which gives an empty result.
  std::ifstream in(dir_.path() / (name + ".calls"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1f') {
        args.push_back(line.substr(start, i - start));
        // Every argument ends with a separator, so empty ones survive: "a", "" is logged as a,
        // 0x1f, 0x1f.
        start = i + 1;
      }
    }
    res.push_back(std::move(args));
  }
  return res;
}

std::vector<std::string> FakePrograms::lines(const std::string& name) const {
  std::vector<std::string> res;
  for (const auto& c : calls(name)) {
    std::string l;
    for (size_t i = 0; i < c.size(); ++i) l += (i ? " " : "") + c[i];
    res.push_back(std::move(l));
  }
  return res;
}

}  // namespace zt
