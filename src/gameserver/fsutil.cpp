/*
 * Wraps POSIX file calls so that failures come back as results with a readable message, and cleans
 * paths as text. Joining and making paths absolute both end in the same cleaning step, which never
 * looks at the disk: "a/../b" becomes "b" even if "a" is a link or does not exist. The read and
 * write helpers own their descriptor and close it on every return.
 */
#include "gameserver/fsutil.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zerv::gameserver {

std::string sysError(std::string_view op, std::string_view path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return fmt::format("{} {}: {}", op, path, msg);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." removes the name before it, so "/a/b/../c" gives "/a/c". At the top of a rooted path
      // it is dropped ("/../x" gives "/x"); in a relative one it is kept.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);  // a relative path may climb above its start
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string res = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) res.push_back('/');
    res.append(out[k]);
  }
  if (res.empty()) return ".";
  return res;
}

// `b` is always placed below `a`, even with a leading slash: "/srv" and "/etc" give "/srv/etc". An
// empty `a` gives a rooted path.
std::string joinPath(std::string_view a, std::string_view b) {
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

Result<std::string> absPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  std::vector<char> buf(4096);
  if (!::getcwd(buf.data(), buf.size())) return Error{sysError("getwd", "", errno)};
  return joinPath(buf.data(), p);
}

Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{sysError("open", path, errno)};
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Error{sysError("read", path, err)};
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status makeDirs(const std::string& path) {
  const std::string clean = cleanPath(path);
  // Skips the leading slash, which would otherwise yield an empty first prefix. "/a/b" creates
  // "/a" and then "/a/b".
  size_t pos = clean.front() == '/' ? 1 : 0;
  for (;;) {
    const size_t slash = clean.find('/', pos);
    const std::string prefix = clean.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      return Error{sysError("mkdir", prefix, errno)};
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  struct stat st {};
  // mkdir reports EEXIST for a regular file too, so the final path is checked. stat follows links,
  // so a link to a directory is accepted.
  if (::stat(clean.c_str(), &st) != 0) return Error{sysError("stat", clean, errno)};
  if (!S_ISDIR(st.st_mode)) return Error{sysError("mkdir", clean, ENOTDIR)};
  return {};
}

Status writeWholeFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error{sysError("open", path, errno)};
  size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error{sysError("write", path, err)};
    }
    // A short write is continued from where it stopped.
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error{sysError("close", path, errno)};
  return {};
}

}  // namespace zerv::gameserver
