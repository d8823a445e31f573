// JSON records of the server file store and the gallery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/time.h"

namespace zerv {

struct StorageFolder {
  std::string ID;
  std::string Name;
  std::optional<std::string> ParentID;  // always written; null at the root
  std::string CreatorID;
  Time CreatedAt;
};
void writeJson(JsonWriter& w, const StorageFolder& f);

struct StorageFile {
  std::string ID;
  std::optional<std::string> FolderID;  // always written; null at the root
  std::string Name;
  std::string MimeType;
  int64_t Size = 0;
  std::string URL;
  std::string UploaderID;
  std::string Username;  // omitted when empty
  Time CreatedAt;
  std::string Filepath;  // the stored name; never written to JSON
};
void writeJson(JsonWriter& w, const StorageFile& f);

// One message attachment as the gallery shows it.
struct GalleryItem {
  std::string ID;
  std::string MessageID;
  std::string Filename;
  std::string MimeType;
  int64_t Size = 0;
  std::string URL;
  std::string ChannelID;
  std::string ChannelName;
  std::string UserID;
  std::string Username;
  Time CreatedAt;
};
void writeJson(JsonWriter& w, const GalleryItem& g);

}  // namespace zerv
