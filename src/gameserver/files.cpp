// The file manager of a game server's directory. Containers write into their
// volume directories as root, so anything below the directory may be a link
// planted to reach the rest of the host: every path is resolved by the kernel
// beneath the directory (openat2 with RESOLVE_BENEATH), and whatever would
// leave it is refused.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "gameserver/fsutil.h"
#include "gameserver/manager.h"

namespace zerv::gameserver {

namespace {

// ReadFile applies this limit twice, to the reported size and to the bytes actually read.
constexpr int64_t kMaxReadSize = 1048576;
constexpr int kMaxDepth = 256;  // nesting removed by DeleteFile

const char* const kTraversal = "path traversal denied";

// Sole owner of a descriptor, closed on destruction. Declaring the moves removes the copies, so
// two objects cannot close the same number; -1 means it owns nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it from then on.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Opens `rel` below the directory `base`; -1 with errno set on failure
// (EXDEV when the resolution would leave it).
int openBeneath(int base, const std::string& rel, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode with EINVAL unless the flags can create a file, so the mode
  // stays zero for plain opens.
  if (flags & O_CREAT) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
    // EAGAIN: a rename raced the resolution; try again a few times.
    if (fd < 0 && (errno == EAGAIN || errno == EINTR) && attempt < 8) continue;
    return static_cast<int>(fd);
  }
}

// Errors name the path as the caller knows it, relative to the game server's
// directory: the host's layout is none of their business.
Error pathError(std::string_view op, const std::string& rel, int err) {
  if (err == EXDEV) return Error{kTraversal};
  return Error{sysError(op, rel, err)};
}

// "a/b/c" gives "a/b"; a single name such as "a" gives ".", which openBeneath resolves to the base
// directory itself.
std::string parentOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

std::string baseName(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Creates `rel` and its missing parents below `base`, one component at a time.
Status mkdirBeneath(int base, const std::string& rel, const std::string& shown) {
  if (rel == ".") return {};
  size_t pos = 0;
  for (;;) {
    const size_t slash = rel.find('/', pos);
    const std::string prefix = rel.substr(0, slash);
    Fd dir(openBeneath(base, prefix, O_PATH | O_DIRECTORY));
    if (!dir) {
      if (errno != ENOENT) return pathError("mkdir", shown, errno);
      Fd parent(openBeneath(base, parentOf(prefix), O_PATH | O_DIRECTORY));
      if (!parent) return pathError("mkdir", shown, errno);
      if (::mkdirat(parent.get(), baseName(prefix).c_str(), 0755) != 0 && errno != EEXIST)
        return pathError("mkdir", shown, errno);
      // Whatever now stands there (ours, or a link that appeared) must resolve inside.
      dir = Fd(openBeneath(base, prefix, O_PATH | O_DIRECTORY));
      if (!dir) return pathError("mkdir", shown, errno);
    }
    if (slash == std::string::npos) return {};
    pos = slash + 1;
  }
}

// Removes the entry `name` of the directory `dirfd` and, for a directory,
// everything below it. Links are removed, never followed. `abs` is the
// entry's path as errors show it.
Status removeAt(int dirfd, const std::string& name, const std::string& abs, int depth) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as removed, here and at both unlinkat calls, so
    // deletions running side by side do not fail each other.
    if (errno == ENOENT) return {};
    return Error{sysError("lstat", abs, errno)};
  }
  if (S_ISDIR(st.st_mode)) {
    // The first entry has depth 0. Each level keeps its directory open while the levels below are
    // removed, so this limit bounds both the recursion and the open descriptors.
    if (depth >= kMaxDepth) return Error{sysError("unlinkat", abs, ENAMETOOLONG)};
    // O_NOFOLLOW covers the gap after fstatat: if the directory was exchanged for a link in
    // between, the open fails instead of entering the link's target.
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error{sysError("open", abs, errno)};
    // On success the stream owns `fd` and closedir closes it; on failure `fd` is still ours to
    // close.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      const int err = errno;
      ::close(fd);
      return Error{sysError("open", abs, err)};
    }
    // The names are copied before anything is removed, because readdir reuses its entry and
    // changing a directory while reading it can make entries be missed.
    std::vector<std::string> children;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") children.emplace_back(n);
    }
    Status st2;
    for (const auto& c : children) {
      st2 = removeAt(::dirfd(d), c, abs + "/" + c, depth + 1);
      // The first failure stops the walk. Children removed before it stay removed, and the
      // directory itself is kept.
      if (!st2) break;
    }
    ::closedir(d);
    if (!st2) return st2;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return Error{sysError("unlinkat", abs, errno)};
    return {};
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
    return Error{sysError("unlinkat", abs, errno)};
  return {};
}

}  // namespace

// A check on the text of the path only; links are not looked at, which is left to openBeneath. A
// leading '/' in `relPath` does not make it absolute: "/etc/x" becomes etc/x below the game
// server's directory.
Result<std::string> Manager::SafePath(const std::string& gsID, const std::string& relPath) {
  const std::string base = joinPath(DataDir, gsID);
  const std::string target = joinPath(base, relPath);
  auto absTarget = absPath(target);
  if (!absTarget) return Error{"invalid path"};
  auto absBase = absPath(base);
  if (!absBase) return Error{"invalid base path"};
  if (*absTarget == *absBase) return absTarget;
  // The character after the base must be '/', otherwise a neighbour sharing the prefix would pass:
  // with base /srv/a, the path /srv/ab is refused and /srv/a/b accepted.
  if (absTarget->size() > absBase->size() &&
      absTarget->compare(0, absBase->size(), *absBase) == 0 && (*absTarget)[absBase->size()] == '/')
    return absTarget;
  return Error{kTraversal};
}

// Gives the cleaned path in the form openBeneath needs: "mods/../world" becomes "world", and the
// directory itself becomes ".". The other methods use the absolute path from SafePath for their
// messages.
Result<std::string> Manager::relativeInside(const std::string& gsID, const std::string& relPath) {
  auto abs = SafePath(gsID, relPath);
  if (!abs) return abs;
  auto base = absPath(joinPath(DataDir, gsID));
  if (!base) return Error{"invalid base path"};
  if (*abs == *base) return std::string(".");
  return abs->substr(base->size() + 1);
}

namespace {

// The game server's directory itself (trusted: made by the runner, named by
// its id). Its failure is reported as the directory ".", not the host's path.
Result<Fd> openServerDir(const std::string& dataDir, const std::string& gsID) {
  const std::string dir = joinPath(dataDir, gsID);
  Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error{sysError("open", ".", errno)};
  return fd;
}

}  // namespace

Result<std::vector<FileEntry>> Manager::ListFiles(const std::string& gsID,
                                                  const std::string& relPath) {
  auto rel = relativeInside(gsID, relPath);
  if (!rel) return rel.status();
  auto base = openServerDir(DataDir, gsID);
  if (!base) return base.status();
  const int fd = openBeneath(base->get(), *rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return pathError("open", *rel, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return Error{sysError("open", *rel, err)};
  }
  std::vector<FileEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileEntry fe;
    fe.Name = n;
    fe.IsDir = S_ISDIR(st.st_mode);
    fe.Size = st.st_size;
    fe.ModTime = Time::fromUnixNanos(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
    out.push_back(std::move(fe));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.Name < b.Name; });
  return out;
}

Result<std::string> Manager::ReadFile(const std::string& gsID, const std::string& relPath) {
  auto rel = relativeInside(gsID, relPath);
  if (!rel) return rel.status();
  auto base = openServerDir(DataDir, gsID);
  if (!base) return base.status();
  // Non-blocking: a named pipe planted in a volume must not hold a worker.
  Fd fd(openBeneath(base->get(), *rel, O_RDONLY | O_NONBLOCK));
  if (!fd) return pathError("open", *rel, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{sysError("stat", *rel, errno)};
  if (S_ISDIR(st.st_mode)) return Error{"cannot read directory"};
  if (st.st_size > kMaxReadSize) return Error{"file too large (max 1MB)"};
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{sysError("read", *rel, errno)};
    }
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > kMaxReadSize) return Error{"file too large (max 1MB)"};
  }
  return data;
}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : dir_(std::exchange(o.dir_, -1)),
      fd_(std::exchange(o.fd_, -1)),
      temp_(std::move(o.temp_)),
      name_(std::move(o.name_)),
      rel_(std::move(o.rel_)) {}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_ >= 0) {
    if (!temp_.empty()) (void)::unlinkat(dir_, temp_.c_str(), 0);
    ::close(dir_);
  }
}

Status PendingFile::write(const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error{sysError("write", rel_, errno)};
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Status PendingFile::commit() {
  if (fd_ < 0) return Error{sysError("write", rel_, EBADF)};
  // On disk before it takes the old file's place, so that a crash leaves the
  // old file or the new one, never an empty one.
  if (::fsync(fd_) != 0) return Error{sysError("write", rel_, errno)};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Error{sysError("close", rel_, errno)};
  if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0)
    return Error{sysError("rename", rel_, errno)};
  temp_.clear();
  return {};
}

namespace {

// The path of an open descriptor as the kernel knows it.
Result<std::string> fdPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return Error{"cannot resolve path"};
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

Result<PendingFile> Manager::BeginFile(const std::string& gsID, const std::string& relPath) {
  auto rel = relativeInside(gsID, relPath);
  if (!rel) return rel.status();
  const std::string shown = *rel;
  auto base = openServerDir(DataDir, gsID);
  if (!base) return base.status();
  Fd dir;
  std::string name;
  mode_t mode = 0644;
  // A link to a file inside the directory is written through: the file it
  // names is replaced. Links are resolved by the kernel beneath the
  // directory, a few in a row at most.
  for (int hops = 0;; ++hops) {
    if (*rel == ".") return Error{sysError("open", shown, EISDIR)};
    (void)mkdirBeneath(base->get(), parentOf(*rel), shown);
    dir = Fd(openBeneath(base->get(), parentOf(*rel), O_PATH | O_DIRECTORY));
    if (!dir) return pathError("open", shown, errno);
    name = baseName(*rel);
    // What stands there now: a directory cannot be replaced by a file, and
    // a file keeps its permissions.
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return pathError("open", shown, errno);
      break;
    }
    if (S_ISDIR(st.st_mode)) return Error{sysError("open", shown, EISDIR)};
    if (!S_ISLNK(st.st_mode)) {
      if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
      break;
    }
    if (hops >= 8) return Error{sysError("open", shown, ELOOP)};
    Fd target(openBeneath(base->get(), *rel, O_PATH));
    if (!target) return pathError("open", shown, errno);
    auto at = fdPath(target.get());
    auto root = fdPath(base->get());
    if (!at || !root) return Error{sysError("open", shown, ENOENT)};
    if (*at == *root) return Error{sysError("open", shown, EISDIR)};
    if (at->compare(0, root->size() + 1, *root + "/") != 0) return Error{kTraversal};
    *rel = at->substr(root->size() + 1);
  }
  static std::atomic<uint64_t> counter{0};
  PendingFile p;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string temp = "." + name.substr(0, 180) + ".zerv-upload-" +
                             std::to_string(::getpid()) + "-" + std::to_string(++counter);
    const int fd = ::openat(dir.get(), temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return pathError("open", shown, errno);
    p.fd_ = fd;
    p.temp_ = temp;
    break;
  }
  if (p.fd_ < 0) return Error{sysError("open", shown, EEXIST)};
  (void)::fchmod(p.fd_, mode);
  p.dir_ = dir.release();
  p.name_ = name;
  p.rel_ = shown;
  return p;
}

Status Manager::WriteFile(const std::string& gsID, const std::string& relPath,
                          std::string_view content) {
  auto file = BeginFile(gsID, relPath);
  if (!file) return file.status();
  if (auto st = file->write(content.data(), content.size()); !st) return st;
  return file->commit();
}

Status Manager::DeleteFile(const std::string& gsID, const std::string& relPath) {
  if (relPath.empty()) return Error{"cannot delete root directory"};
  auto rel = relativeInside(gsID, relPath);
  if (!rel) return rel.status();
  if (*rel == ".") return Error{"cannot delete root directory"};
  auto base = openServerDir(DataDir, gsID);
  if (!base) return base.status();
  Fd parent(openBeneath(base->get(), parentOf(*rel), O_PATH | O_DIRECTORY));
  if (!parent) {
    if (errno == ENOENT) return {};  // nothing there to delete
    return pathError("unlinkat", *rel, errno);
  }
  return removeAt(parent.get(), baseName(*rel), *rel, 0);
}

Status Manager::Mkdir(const std::string& gsID, const std::string& relPath) {
  auto rel = relativeInside(gsID, relPath);
  if (!rel) return rel.status();
  auto base = openServerDir(DataDir, gsID);
  if (!base) return base.status();
  return mkdirBeneath(base->get(), *rel, *rel);
}

// Copies well-formed sequences and replaces each byte that starts none with U+FFFD. "a\xFF"
// becomes "a" and three bytes, so the result can be up to three times as long as the input.
std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    // Stays 0 unless a complete, valid sequence starts at i. The lead bytes C0, C1 and F5 to FF
    // match no branch, as they cannot occur in UTF-8.
    size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 < n && (byte(i + 1) & 0xC0) == 0x80) len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (i + 2 < n && (byte(i + 1) & 0xC0) == 0x80 && (byte(i + 2) & 0xC0) == 0x80) {
        const unsigned char c1 = byte(i + 1);
        // E0 followed by a byte below A0 encodes a value under U+0800, which has a two-byte form.
        // ED followed by A0 or more would be a surrogate, U+D800 to U+DFFF.
        const bool overlong = c == 0xE0 && c1 < 0xA0;
        const bool surrogate = c == 0xED && c1 >= 0xA0;
        if (!overlong && !surrogate) len = 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (i + 3 < n && (byte(i + 1) & 0xC0) == 0x80 && (byte(i + 2) & 0xC0) == 0x80 &&
          (byte(i + 3) & 0xC0) == 0x80) {
        const unsigned char c1 = byte(i + 1);
        // F0 followed by a byte below 90 encodes a value under U+10000, and F4 followed by 90 or
        // more one above U+10FFFF.
        const bool overlong = c == 0xF0 && c1 < 0x90;
        const bool tooBig = c == 0xF4 && c1 >= 0x90;
        if (!overlong && !tooBig) len = 4;
      }
    }
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      // Advances one byte only, so a good character after a broken lead is kept: E2 41 gives
      // U+FFFD and then "A".
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace zerv::gameserver
