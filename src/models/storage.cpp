/*
 * Writes folders, stored files and gallery items as JSON objects. Folders and files pass their
 * optional parent without dereferencing it, so that key appears at the root as well.
 */
#include "models/storage.h"

#include "models/models.h"

namespace zerv {

void writeJson(JsonWriter& w, const StorageFolder& f) {
  w.beginObject()
      .member("id", f.ID)
      .member("name", f.Name)
      .member("parent_id", f.ParentID)
      .member("creator_id", f.CreatorID)
      .member("created_at", f.CreatedAt)
      .endObject();
}

void writeJson(JsonWriter& w, const StorageFile& f) {
  w.beginObject()
      .member("id", f.ID)
      .member("folder_id", f.FolderID)
      .member("name", f.Name)
      .member("mime_type", f.MimeType)
      .member("size", f.Size)
      .member("url", f.URL)
      .member("uploader_id", f.UploaderID);
  // An empty name drops the key here, before created_at.
  if (!f.Username.empty()) w.member("username", f.Username);
  w.member("created_at", f.CreatedAt).endObject();
}

// Nothing is conditional in this record: an empty Username is written as an empty value, where a
// StorageFile would leave the key out.
void writeJson(JsonWriter& w, const GalleryItem& g) {
  w.beginObject()
      .member("id", g.ID)
      .member("message_id", g.MessageID)
      .member("filename", g.Filename)
      .member("mime_type", g.MimeType)
      .member("size", g.Size)
      .member("url", g.URL)
      .member("channel_id", g.ChannelID)
      .member("channel_name", g.ChannelName)
      .member("user_id", g.UserID)
      .member("username", g.Username)
      .member("created_at", g.CreatedAt)
      .endObject();
}

}  // namespace zerv
