// The server file store: a tree of folders and the files members put in it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/storage.h"
#include "util/result.h"

namespace zerv {

class FileStorageQueries {
 public:
  explicit FileStorageQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Inserts id, name, parent_id (null at the root) and creator_id.
  Status CreateFolder(const StorageFolder& f) const;
  // The folders directly under `parentID`, or the root folders; by name.
  Result<std::vector<StorageFolder>> ListFolders(const std::optional<std::string>& parentID) const;
  // A missing row is a NotFound error.
  Result<StorageFolder> GetFolder(const std::string& id) const;
  // No error when the folder does not exist.
  Status RenameFolder(const std::string& id, const std::string& name) const;
  // Deletes the records of the files directly in the folder, then the folder;
  // its subfolders go with it and their files move to the root. Returns the
  // stored names of the deleted file records.
  Result<std::vector<std::string>> DeleteFolder(const std::string& id) const;
  // The same, done only when nothing it would delete belongs to another
  // member than `userID`: the folder and every folder below it made by them,
  // the files directly in it uploaded by them (files further down only move
  // to the root). `refused` tells that something else was found; then
  // nothing is deleted. Checked and deleted in one transaction.
  struct FolderDeletion {
    bool refused = false;
    std::vector<std::string> stored;
  };
  Result<FolderDeletion> DeleteOwnFolder(const std::string& id, const std::string& userID) const;
  // The uploader of a stored file; NotFound when there is no such file.
  Result<std::string> FileUploader(const std::string& id) const;

  // Inserts id, folder_id, name, filepath, mime_type, size and uploader_id.
  Status CreateFile(const StorageFile& f) const;
  // The files of `folderID`, or the root files, with the uploader's name; by name.
  Result<std::vector<StorageFile>> ListFiles(const std::optional<std::string>& folderID) const;
  Status RenameFile(const std::string& id, const std::string& name) const;
  // folderID none: to the root.
  Status MoveFile(const std::string& id, const std::optional<std::string>& folderID) const;
  // Deletes the row and returns its stored name; NotFound when there is none.
  Result<std::string> DeleteFile(const std::string& id) const;
  // Stored names of the files directly in the folder.
  Result<std::vector<std::string>> GetFilesInFolder(const std::string& folderID) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
