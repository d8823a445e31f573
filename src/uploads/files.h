// The uploads directory: names, extensions, safe removal and download names.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zerv {

// Where every stored file is served: this prefix followed by its name.
inline constexpr std::string_view kUploadsURLPrefix = "/api/uploads/";
// The subdirectory of unfinished uploads.
inline constexpr std::string_view kUploadsTmp = "tmp";

// The part of a client's file name from its last "." to the end, when that
// "." comes after the last "/"; otherwise empty. Taken as sent.
std::string fileExtension(std::string_view name);

// A download name safe to put in a Content-Disposition header; empty when
// nothing usable is left.
std::string sanitizeFilename(std::string_view name);
// Double-quoted, with non-printable characters written as escapes.
std::string quoteFilename(std::string_view name);

// Creates the directory (and missing parents) with mode 0755.
Status ensureDir(const std::string& dir);

// Removes the regular files directly in `dir` whose name begins with
// `prefix`, and the one named exactly `exact` (when not empty), but never the
// one named `keep` (when not empty). Errors are ignored: the caller goes on
// with or without the old file.
void removeFilesByPrefix(const std::string& dir, std::string_view prefix, std::string_view exact,
                         std::string_view keep = {});

// The type of a file from its name's extension (case-insensitive), empty when unknown.
std::string typeByExtension(std::string_view ext);

// The name, relative to the uploads directory, that a stored attachment path
// denotes; empty when the path must be left alone (empty, mentions "..",
// or lies outside the directory).
std::string storedFileName(const std::string& uploadsDir, const std::string& stored);

// Names that belong to avatars, emoji and the server icon: never removed as
// attachment files, whoever names them.
bool isPictureName(std::string_view name);

// Removes attachment files by the attachment file rule, and only those that
// nothing refers to any more (`referenced` answers for a name; it should say
// yes when it cannot tell). A failure other than a missing file is logged as
// "<failureLog> <full path>: <error>".
// `removed`, when given, hears the name of each file that is gone after the call.
void removeUnreferencedFiles(
    const std::string& uploadsDir, const std::vector<std::string>& paths,
    const std::function<bool(const std::string& name, const std::string& stored)>& referenced,
    std::string_view failureLog = "Failed to delete file",
    const std::function<void(const std::string& name)>& removed = {});

}  // namespace zerv
