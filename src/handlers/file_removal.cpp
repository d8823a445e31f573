// Removal of stored files that nothing refers to any more.
#include <cctype>
#include <filesystem>

#include "handlers/deps.h"
#include "util/log.h"

namespace zerv {

namespace {

namespace fs = std::filesystem;

std::string cleanPath(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Avatars, emoji and the icon belong to their own features.
bool isPictureName(std::string_view name) {
  return name.starts_with("avatar_") || name.starts_with("emoji_") ||
         name.starts_with("server_icon");
}

}  // namespace

void Deps::DeleteAttachmentFiles(const std::vector<std::string>& paths,
                                 std::string_view failureLog) {
  const std::string base = cleanPath(UploadsDir);
  const std::string prefix = base == "/" ? base : base + "/";
  for (const auto& stored : paths) {
    // Never anything outside the uploads directory: a stored path that is
    // empty or mentions ".." is left alone, and it is appended to the
    // directory (an absolute one too), never allowed to replace it.
    if (stored.empty() || stored.find("..") != std::string::npos) continue;
    const std::string full = cleanPath(UploadsDir + "/" + stored);
    if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) continue;
    if (isPictureName(full.substr(prefix.size()))) continue;
    if (Storage.IsFileReferenced(stored)) continue;
    std::error_code ec;
    fs::remove(full, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      std::string reason = ec.message();
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
      logf("{} {}: remove {}: {}", failureLog, full, full, reason);
    }
  }
}

}  // namespace zerv
