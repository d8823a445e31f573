// Game-server presets: TOML files in the presets directory, seeded with five
// built-in ones on a fresh installation.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace zerv::gameserver {

struct PresetEntry {
  std::string Name;
};
inline void writeJson(JsonWriter& w, const PresetEntry& p) {
  w.beginObject().member("name", p.Name).endObject();
}

// The built-in presets, name -> file text, in the order they are written.
const std::vector<std::pair<std::string, std::string>>& defaultPresets();
// Written when no preset can be read at all.
extern const char* const kFallbackConfig;

// The presets directory: "gameserver-presets" in the parent of the data directory.
std::string PresetsDirFor(const std::string& dataDir);

// Creates the directory; writes the built-in presets only when it holds no entry at all.
Status SeedPresets(const std::string& presetsDir);
// Every "*.toml" file (not directories), named without the ending, in byte order.
std::vector<PresetEntry> ListPresets(const std::string& presetsDir);
// The whole text of <name>.toml.
Result<std::string> ReadPreset(const std::string& presetsDir, const std::string& name);

}  // namespace zerv::gameserver
