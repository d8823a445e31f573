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

Error pathError(std::string_view op, const std::string& abs, int err) {
  // EXDEV is how the kernel reports a path that would leave the base, so it gets the same words as
  // the lexical check in SafePath.
  if (err == EXDEV) return Error{kTraversal};
  return Error{sysError(op, abs, err)};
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
Status mkdirBeneath(int base, const std::string& rel, const std::string& abs) {
  if (rel == ".") return {};
  // For "a/b/c" the loop visits "a", "a/b" and "a/b/c". Each prefix is resolved again from `base`,
  // so a component exchanged on the way is checked once more. `abs` serves only for messages.
  size_t pos = 0;
  for (;;) {
    const size_t slash = rel.find('/', pos);
    const std::string prefix = rel.substr(0, slash);
    Fd dir(openBeneath(base, prefix, O_PATH | O_DIRECTORY));
    if (!dir) {
      if (errno != ENOENT) return pathError("mkdir", abs, errno);
      Fd parent(openBeneath(base, parentOf(prefix), O_PATH | O_DIRECTORY));
      if (!parent) return pathError("mkdir", abs, errno);
      // EEXIST is accepted because something else may have created the entry since the failed
      // open; the reopen below decides whether it is a usable directory.
      if (::mkdirat(parent.get(), baseName(prefix).c_str(), 0755) != 0 && errno != EEXIST)
        return pathError("mkdir", abs, errno);
      // Whatever now stands there (ours, or a link that appeared) must resolve inside.
      dir = Fd(openBeneath(base, prefix, O_PATH | O_DIRECTORY));
      if (!dir) return pathError("mkdir", abs, errno);
    }
    if (slash == std::string::npos) return {};
    pos = slash + 1;
  }
}

// Removes the entry `name` of the directory `dirfd` and, for a directory,
// everything below it. Links are removed, never followed.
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

// The game server's directory itself (trusted: made by the runner, named by its id).
Result<Fd> openServerDir(const std::string& dataDir, const std::string& gsID) {
  const std::string dir = joinPath(dataDir, gsID);
  Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error{sysError("open", dir, errno)};
  return fd;
}

}  // namespace

Result<std::vector<FileEntry>> Manager::ListFiles(const std::string& gsID,
                                                  const std::string& relPath) {
  auto abs = SafePath(gsID, relPath);
  if (!abs) return abs.status();
  auto rel = relativeInside(gsID, relPath);
  if (!rel) return rel.status();
  auto base = openServerDir(DataDir, gsID);
  if (!base) return base.status();
  // Opened for reading, not with O_PATH, because the descriptor is about to be listed.
  const int fd = openBeneath(base->get(), *rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return pathError("open", *abs, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return Error{sysError("open", *abs, err)};
  }
  std::vector<FileEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // An entry that vanished since readdir is left out rather than failing the whole list. Links
    // are described as themselves, so a link to a directory has IsDir false.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileEntry fe;
    fe.Name = n;
    fe.IsDir = S_ISDIR(st.st_mode);
    fe.Size = st.st_size;
    fe.ModTime = Time::fromUnixNanos(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
    out.push_back(std::move(fe));
  }
  ::closedir(d);
  // readdir gives no useful order. Names compare by byte value, so "Z" comes before "a".
  std::sort(out.begin(), out.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.Name < b.Name; });
  return out;
}

Result<std::string> Manager::ReadFile(const std::string& gsID, const std::string& relPath) {
  auto abs = SafePath(gsID, relPath);
  if (!abs) return abs.status();
  auto rel = relativeInside(gsID, relPath);
  if (!rel) return rel.status();
  auto base = openServerDir(DataDir, gsID);
  if (!base) return base.status();
  // Non-blocking: a named pipe planted in a volume must not hold a worker.
  Fd fd(openBeneath(base->get(), *rel, O_RDONLY | O_NONBLOCK));
  if (!fd) return pathError("open", *abs, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{sysError("stat", *abs, errno)};
  if (S_ISDIR(st.st_mode)) return Error{"cannot read directory"};
  // Refuses an oversized file before reading any of it. The size can still grow, or be reported as
  // 0 by special files, so the loop below counts again.
  if (st.st_size > kMaxReadSize) return Error{"file too large (max 1MB)"};
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{sysError("read", *abs, errno)};
    }
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > kMaxReadSize) return Error{"file too large (max 1MB)"};
  }
  return data;
}

// Opens the file for writing, creating or emptying it, and returns a raw descriptor the caller
// must close. Missing parent directories are created first.
Result<int> Manager::CreateFile(const std::string& gsID, const std::string& relPath) {
  auto abs = SafePath(gsID, relPath);
  if (!abs) return abs.status();
  auto rel = relativeInside(gsID, relPath);
  if (!rel) return rel.status();
  auto base = openServerDir(DataDir, gsID);
  if (!base) return base.status();
  // The result is dropped because the open below fails and reports the error if the parent is
  // still missing.
  if (*rel != ".") (void)mkdirBeneath(base->get(), parentOf(*rel), *abs);
  // Non-blocking open: a named pipe without a reader fails instead of waiting.
  Fd fd(openBeneath(base->get(), *rel, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0644));
  if (!fd) return pathError("open", *abs, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{sysError("stat", *abs, errno)};
  // A device or a pipe with a reader can be opened for writing too, so the type is checked on the
  // open descriptor, where it can no longer change.
  if (!S_ISREG(st.st_mode)) return Error{sysError("open", *abs, EINVAL)};
  return fd.release();
}

Status Manager::WriteFile(const std::string& gsID, const std::string& relPath,
                          std::string_view content) {
  auto fd = CreateFile(gsID, relPath);
  if (!fd) return fd.status();
  // Takes ownership at once, so every return below closes the descriptor.
  Fd file(*fd);
  size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(file.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{sysError("write", relPath, errno)};
    }
    // write may take only part of the data; the loop goes on from the first byte not yet taken.
    off += static_cast<size_t>(n);
  }
  // Closed by hand because some file systems report a failed write only at close. release() comes
  // first so that the destructor does not close the number a second time.
  if (::close(file.release()) != 0) return Error{sysError("close", relPath, errno)};
  return {};
}

Status Manager::DeleteFile(const std::string& gsID, const std::string& relPath) {
  if (relPath.empty()) return Error{"cannot delete root directory"};
  auto abs = SafePath(gsID, relPath);
  if (!abs) return abs.status();
  auto rel = relativeInside(gsID, relPath);
  if (!rel) return rel.status();
  // Catches other spellings of the root, such as "." or "a/..", which are not empty but clean to
  // it.
  if (*rel == ".") return Error{"cannot delete root directory"};
  auto base = openServerDir(DataDir, gsID);
  if (!base) return base.status();
  // Only the parent is resolved. The last name goes to removeAt unresolved, so deleting a link
  // removes the link and not its target.
  Fd parent(openBeneath(base->get(), parentOf(*rel), O_PATH | O_DIRECTORY));
  if (!parent) {
    if (errno == ENOENT) return {};  // nothing there to delete
    return pathError("unlinkat", *abs, errno);
  }
  return removeAt(parent.get(), baseName(*rel), *abs, 0);
}

Status Manager::Mkdir(const std::string& gsID, const std::string& relPath) {
  auto abs = SafePath(gsID, relPath);
  if (!abs) return abs.status();
  auto rel = relativeInside(gsID, relPath);
  if (!rel) return rel.status();
  auto base = openServerDir(DataDir, gsID);
  if (!base) return base.status();
  // A directory that already exists is success; a regular file in its place is an error, because
  // each prefix must open as a directory.
  return mkdirBeneath(base->get(), *rel, *abs);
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
