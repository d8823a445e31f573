// Start-up failures explained: after a fatal start-up line the log gets one
// more line that names the likely cause and the fix, so that a host reading
// `journalctl -u zerv` knows what to do without reading the source.
#pragma once

#include <string>
#include <string_view>

namespace zerv::ops {

// The line that follows `fatalLine` ("Cause: ... Fix: ..."), or empty text
// when there is nothing useful to add. `configPath` is the configuration file
// the server was started with; it is read again to tell a missing file from
// an empty secret.
std::string startupHint(std::string_view fatalLine, const std::string& configPath);

// Makes every later fatal line carry its hint.
void installStartupHints(const std::string& configPath);

// Creates the uploads directory when missing and checks that a file can be
// made in it. Empty text when it can; otherwise the reason. Uploads fail at
// run time without it, but the rest of the server works, so start-up warns
// instead of stopping.
std::string uploadsDirProblem(const std::string& dir);

// Logs "WARNING: Uploads directory %s is not writable: %v" and its hint
// when the check above fails.
void warnIfUploadsDirUnwritable(const std::string& dir);

}  // namespace zerv::ops
