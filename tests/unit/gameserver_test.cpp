// The game-server runner's pure parts: configuration with defaults, the
// docker command line, statistics parsing, presets, and the file manager's
// confinement to a game server's directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gameserver/config.h"
#include "gameserver/fsutil.h"
#include "gameserver/manager.h"
#include "gameserver/presets.h"

namespace zerv::gameserver {
namespace {

namespace fs = std::filesystem;

// Runs the game-server code on strings and on a throwaway directory tree. Tests of parsing pass
// text in and compare the fields that come out, while tests on this fixture get a fresh root_ and
// read the resulting files back. GameServerFiles extends it with a Manager, one game server called
// g and a directory beside the data tree that plays the host. The base SetUp has to run first
// there, since the other paths are built from root_.
class GameServerDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zerv-gs-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and the
    // final name is in tmpl afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing. remove_all deletes symbolic
    // links without following them, which matters because one test plants a link to the root
    // directory.
    fs::remove_all(root_, ec);
  }
  // Creates missing parents and replaces an existing file. The stream is a temporary, so the
  // content is on disk when the call returns.
  static void put(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  }
  // A file that cannot be opened reads as an empty string, just like an empty file.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_;
};

// ---- configuration ----

TEST(GameServerConfig, MissingKeysGetDefaults) {
  auto cfg = ParseConfig("image = \"img\"\n[ports]\n\"7777\" = 7777\n");
  ASSERT_TRUE(cfg.ok()) << cfg.message();
  EXPECT_EQ(cfg->Memory, "2048m");
  EXPECT_EQ(cfg->Restart, "unless-stopped");
  EXPECT_EQ(cfg->StopTimeout, 10);
  EXPECT_EQ(cfg->ConsoleCommand, "");
  // A port key without protocol is tcp, both for docker and for the firewall.
  auto args = cfg->BuildDockerArgs("zerv-gs-x", "/srv/x");
  // Only the presence of the mapping matters here, so the search ignores its position. The order
  // of arguments has its own test.
  EXPECT_NE(std::find(args.begin(), args.end(), "7777:7777/tcp"), args.end());
  EXPECT_EQ(cfg->FirewallRules(), std::vector<std::string>{"7777/tcp"});
}

TEST(GameServerConfig, ZeroStopTimeoutAndEmptyTextsAreDefaulted) {
  // An empty text or a zero counts as not set, so a configuration cannot ask for a stop timeout of
  // 0.
  auto cfg = ParseConfig("image = \"i\"\nmemory = \"\"\nrestart = \"\"\nstop_timeout = 0\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Memory, "2048m");
  EXPECT_EQ(cfg->Restart, "unless-stopped");
  EXPECT_EQ(cfg->StopTimeout, 10);
}

TEST(GameServerConfig, TypeMismatchAndSyntaxErrorsFail) {
  // Nothing is converted: a number is no image name and a quoted number is no host port. The third
  // text is a TOML syntax error.
  EXPECT_FALSE(ParseConfig("image = 5\n").ok());
  EXPECT_FALSE(ParseConfig("[ports]\n\"25565/tcp\" = \"25565\"\n").ok());
  EXPECT_FALSE(ParseConfig("image = \n").ok());
}

TEST_F(GameServerDisk, ReadConfigWrapsItsFailures) {
  auto missing = ReadConfig(root_.string(), "nope");
  ASSERT_FALSE(missing.ok());
  // Only the prefix is compared, because the rest contains the temporary path. The prefix tells a
  // file that could not be opened from one that could not be parsed.
  EXPECT_EQ(missing.message().rfind("read config: open ", 0), 0u) << missing.message();
  put(root_ / "bad" / "server.toml", "image = [\n");
  auto bad = ReadConfig(root_.string(), "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message().rfind("parse config: ", 0), 0u) << bad.message();
}

TEST_F(GameServerDisk, DockerArgsInOrderWithVolumesCreated) {
  // The two port numbers differ so that swapped sides would show. The volumes are written with
  // /data first, yet the arguments must list /abs first, in the order of the keys.
  auto cfg = ParseConfig(R"(image = "itzg/minecraft-server:latest"
memory = "1g"
restart = "always"
[ports]
"25565/tcp" = 25566
[env]
EULA = "TRUE"
[volumes]
"/data" = "./data"
"/abs" = "/var/lib/thing"
)");
  ASSERT_TRUE(cfg.ok());
  const std::string gsDir = (root_ / "g").string();
  auto args = cfg->BuildDockerArgs("zerv-gs-g", gsDir);
  // In the TOML the container side is the key and the host side the value, while docker wants
  // host:container, so "25565/tcp" = 25566 becomes 25566:25565/tcp. A relative host path is placed
  // under gsDir and an absolute one is kept. The image must be last, since docker takes anything
  // after it as the command to run in the container.
  const std::vector<std::string> want = {"run",
                                         "-d",
                                         "--name",
                                         "zerv-gs-g",
                                         "--memory",
                                         "1g",
                                         "--restart",
                                         "always",
                                         "-p",
                                         "25566:25565/tcp",
                                         "-v",
                                         "/var/lib/thing:/abs",
                                         "-v",
                                         gsDir + "/data:/data",
                                         "-e",
                                         "EULA=TRUE",
                                         "itzg/minecraft-server:latest"};
  EXPECT_EQ(args, want);
  // Building the arguments also creates the host directory of a relative volume, together with
  // gsDir, which did not exist before the call.
  EXPECT_TRUE(fs::is_directory(root_ / "g" / "data"));
}

// ---- statistics ----

TEST(GameServerStats, ParsesDockerStatsLines) {
  struct Case {
    std::string out, cpu, usage, limit, net;
  };
  // Fields are split at tabs and trimmed, and a fourth field is ignored. Memory is divided at the
  // first " / " only, so "1 / 2 / 3" gives usage 1 and limit "2 / 3". Without a separator the
  // limit stays empty.
  const Case cases[] = {
      {"12.5%\t100MiB / 2GiB\t1kB / 2kB\n", "12.5%", "100MiB", "2GiB", "1kB / 2kB"},
      {"  0.00% \t 5MiB \t 0B / 0B ", "0.00%", "5MiB", "", "0B / 0B"},
      {"1%\t1 / 2 / 3\tn\textra", "1%", "1", "2 / 3", "n"},
  };
  for (const auto& c : cases) {
    auto s = parseStats(c.out);
    ASSERT_TRUE(s.ok()) << c.out;
    EXPECT_EQ(s->CPUPercent, c.cpu);
    EXPECT_EQ(s->MemUsage, c.usage);
    EXPECT_EQ(s->MemLimit, c.limit);
    EXPECT_EQ(s->NetIO, c.net);
  }
  // Two fields are too few. The message quotes the output after trimming, without the leading
  // space and the trailing newline.
  auto bad = parseStats(" 1%\t2 \n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "unexpected stats format: 1%\t2");
}

// ---- presets ----

TEST_F(GameServerDisk, SeedsFivePresetsOnlyIntoAnEmptyDirectory) {
  const std::string dir = (root_ / "gameserver-presets").string();
  // The directory does not exist yet, so seeding has to create it.
  ASSERT_TRUE(SeedPresets(dir).ok());
  std::vector<std::string> names;
  for (const auto& p : ListPresets(dir)) names.push_back(p.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"cs2", "factorio", "minecraft", "terraria", "valheim"}));
  // Each built-in preset has to reach the disk unchanged, pass the parser and name an image.
  for (const auto& [name, text] : defaultPresets()) {
    EXPECT_EQ(slurp(fs::path(dir) / (name + ".toml")), text);
    auto cfg = ParseConfig(text);
    ASSERT_TRUE(cfg.ok()) << name << ": " << cfg.message();
    EXPECT_FALSE(cfg->Image.empty());
  }
  EXPECT_EQ(slurp(fs::path(dir) / "minecraft.toml").rfind("# Minecraft Java Edition (Paper)\n", 0),
            0u);

  // A directory with any entry is left alone: deletions survive a restart.
  fs::remove(fs::path(dir) / "cs2.toml");
  ASSERT_TRUE(SeedPresets(dir).ok());
  EXPECT_FALSE(fs::exists(fs::path(dir) / "cs2.toml"));
  const std::string other = (root_ / "other").string();
  // One unrelated file is enough to stop the seeding, and the listing stays empty because README
  // is not a .toml file.
  put(fs::path(other) / "README", "x");
  ASSERT_TRUE(SeedPresets(other).ok());
  EXPECT_TRUE(ListPresets(other).empty());
}

TEST_F(GameServerDisk, ListPresetsSkipsDirectoriesAndOtherFiles) {
  // b is written before a to show that the result is sorted. The files are empty, so listing
  // depends on the name and file type, not on the content, and dir.toml fails on its type.
  const fs::path dir = root_ / "p";
  put(dir / "b.toml", "");
  put(dir / "a.toml", "");
  put(dir / "notes.txt", "");
  fs::create_directories(dir / "dir.toml");
  std::vector<std::string> names;
  for (const auto& p : ListPresets(dir.string())) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ListPresets((root_ / "missing").string()).empty());
}

TEST(GameServerPresets, PresetsDirectoryLiesBesideTheDataDirectory) {
  EXPECT_EQ(PresetsDirFor("/opt/zerv/gameservers"), "/opt/zerv/gameserver-presets");
  // A path without a parent must give the bare name, with no slash in front. The last case shows
  // that the data directory's own name plays no part.
  EXPECT_EQ(PresetsDirFor("gameservers"), "gameserver-presets");
  EXPECT_EQ(PresetsDirFor("data/gs"), "data/gameserver-presets");
}

TEST_F(GameServerDisk, CreateServerDirPicksThePresetOrFallsBack) {
  const std::string data = (root_ / "data").string();
  const std::string presets = (root_ / "gameserver-presets").string();
  // Neither directory exists at this point, so the Manager itself has to provide the presets that
  // are copied next.
  Manager m(data, presets);
  ASSERT_TRUE(m.CreateServerDir("a", "valheim").ok());
  EXPECT_EQ(slurp(fs::path(data) / "a" / "server.toml"), slurp(fs::path(presets) / "valheim.toml"));
  // Unknown names and names with separators copy the first preset (cs2).
  for (const std::string bad : {"nope", "../gameserver-presets/minecraft", ""}) {
    // The second name would lead to a real minecraft.toml if it were joined to the directory as a
    // path, so getting cs2 shows that it was not. Directory b exists from the second pass on, and
    // creating it again must still succeed.
    ASSERT_TRUE(m.CreateServerDir("b", bad).ok());
    EXPECT_EQ(slurp(fs::path(data) / "b" / "server.toml"), slurp(fs::path(presets) / "cs2.toml"));
  }
  // An empty preset is copied unchanged.
  put(fs::path(presets) / "empty.toml", "");
  // cs2 still sorts first, so an empty result means that the empty preset itself was used and not
  // taken for a missing one.
  ASSERT_TRUE(m.CreateServerDir("c", "empty").ok());
  EXPECT_EQ(slurp(fs::path(data) / "c" / "server.toml"), "");
  // No preset at all: the fallback configuration.
  for (const auto& e : fs::directory_iterator(presets)) fs::remove(e.path());
  // The emptied directory is not filled again by the same Manager, so even a built-in name ends at
  // the fallback.
  ASSERT_TRUE(m.CreateServerDir("d", "minecraft").ok());
  EXPECT_EQ(slurp(fs::path(data) / "d" / "server.toml"), kFallbackConfig);
  auto cfg = ReadConfig(data, "d");
  ASSERT_TRUE(cfg.ok());
  // The fallback parses although it names no image, so a successful parse does not mean that an
  // image is set.
  EXPECT_EQ(cfg->Image, "");
}

// ---- file manager ----

class GameServerFiles : public GameServerDisk {
 protected:
  void SetUp() override {
    // Creates root_, which the paths below depend on.
    GameServerDisk::SetUp();
    data_ = root_ / "data";
    mgr_ = std::make_unique<Manager>(data_.string(), (root_ / "presets").string());
    ASSERT_TRUE(mgr_->CreateServerDir("g", "minecraft").ok());
    gs_ = data_ / "g";
    // Lies beside the data tree but still inside root_, so a write that escaped from g would stay
    // within the temporary directory.
    outside_ = root_ / "outside";
    put(outside_ / "secret.txt", "host secret");
    put(gs_ / "data" / "level.dat", "level");
  }
  fs::path data_, gs_, outside_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(GameServerFiles, SafePathConfinesLexically) {
  struct Case {
    std::string rel;
    std::string want;  // relative to the game server's directory; empty: refused
  };
  // A leading slash is dropped, not refused. "../g2" resolves to a sibling whose path begins with
  // the text of g's own path, so a prefix test without a separator would let it through.
  // "data/../../g" leaves the directory and returns to it, and is accepted because only the
  // normalised result counts.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "."},
      {"data/level.dat", "data/level.dat"},
      {"data/../server.toml", "server.toml"},
      {"/etc/passwd", "etc/passwd"},
      {"..", ""},
      {"../g2", ""},
      {"../../etc/passwd", ""},
      {"data/../../g", "."},
  };
  const std::string base = *absPath(gs_.string());
  for (const auto& c : cases) {
    auto p = mgr_->SafePath("g", c.rel);
    if (c.want.empty()) {
      ASSERT_FALSE(p.ok()) << c.rel;
      EXPECT_EQ(p.message(), "path traversal denied") << c.rel;
    } else {
      ASSERT_TRUE(p.ok()) << c.rel;
      // "." in the table stands for the directory itself, which comes back without a trailing
      // slash or dot.
      EXPECT_EQ(*p, c.want == "." ? base : base + "/" + c.want) << c.rel;
    }
  }
}

TEST_F(GameServerFiles, LinksLeavingTheDirectoryAreRefusedForEveryOperation) {
  // What a container could plant in its volume.
  fs::create_directory_symlink("/", gs_ / "data" / "escape");
  fs::create_directory_symlink(outside_, gs_ / "data" / "out");
  fs::create_symlink(outside_ / "secret.txt", gs_ / "data" / "secret-link");
  // A relative target counts from the directory holding the link, here data/g/data below root_, so
  // three steps up arrive at root_.
  fs::create_symlink("../../../outside/secret.txt", gs_ / "data" / "relative-link");
  const std::string denied = "path traversal denied";

  // The link is tried both as the last part of the path and, with data/escape/etc, as a part in
  // the middle.
  for (const std::string p : {"data/escape", "data/out", "data/escape/etc"}) {
    auto l = mgr_->ListFiles("g", p);
    ASSERT_FALSE(l.ok()) << p;
    EXPECT_EQ(l.message(), denied) << p;
  }
  for (const std::string p : {"data/out/secret.txt", "data/secret-link", "data/relative-link",
                              "data/escape/etc/hostname"}) {
    auto r = mgr_->ReadFile("g", p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.message(), denied) << p;
  }
  // Two of these targets do not exist, and for the last one the parent is absent too. The refusal
  // therefore has to come from the part that does exist, data/out.
  for (const std::string p : {"data/out/new.txt", "data/secret-link", "data/out/sub/new.txt"}) {
    auto w = mgr_->WriteFile("g", p, "pwned");
    ASSERT_FALSE(w.ok()) << p;
    EXPECT_EQ(w.message(), denied) << p;
  }
  auto mk = mgr_->Mkdir("g", "data/out/newdir");
  ASSERT_FALSE(mk.ok());
  EXPECT_EQ(mk.message(), denied);
  auto del = mgr_->DeleteFile("g", "data/out/secret.txt");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.message(), denied);

  // The error messages alone would not show a write made before the refusal, so the disk is
  // checked as well, including the parent directory that a write might have created.
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "host secret");
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "newdir"));
  EXPECT_FALSE(fs::exists(outside_ / "sub"));

  // Deleting the link itself removes the link, never what it points to.
  ASSERT_TRUE(mgr_->DeleteFile("g", "data/out").ok());
  // symlink_status looks at the link and not at its target, so a link left behind would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(gs_ / "data" / "out")));
  EXPECT_TRUE(fs::exists(outside_ / "secret.txt"));
}

TEST_F(GameServerFiles, LinksThatStayInsideAreFollowed) {
  fs::create_symlink("level.dat", gs_ / "data" / "alias");
  auto r = mgr_->ReadFile("g", "data/alias");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, "level");
  // Writing through it replaces the file it names; the link stays.
  ASSERT_TRUE(mgr_->WriteFile("g", "data/alias", "level 2").ok());
  // Renaming a new file over the given path would turn alias into a regular file and leave
  // level.dat as it was. These two checks together rule that out.
  EXPECT_EQ(slurp(gs_ / "data" / "level.dat"), "level 2");
  EXPECT_TRUE(fs::is_symlink(gs_ / "data" / "alias"));
}

TEST_F(GameServerFiles, DeleteRefusesTheDirectoryItself) {
  // All five spellings resolve to g's own directory, so the comparison has to follow
  // normalisation. Testing for an empty path alone would miss "data/..".
  for (const std::string p : {"", ".", "/", "data/..", "data/../"}) {
    auto st = mgr_->DeleteFile("g", p);
    ASSERT_FALSE(st.ok()) << p;
    EXPECT_EQ(st.message(), "cannot delete root directory") << p;
  }
  EXPECT_TRUE(fs::exists(gs_ / "server.toml"));
  // Trees go whole; something absent is no error.
  put(gs_ / "data" / "world" / "region" / "r.0.0.mca", "x");
  ASSERT_TRUE(mgr_->DeleteFile("g", "data/world").ok());
  EXPECT_FALSE(fs::exists(gs_ / "data" / "world"));
  EXPECT_TRUE(mgr_->DeleteFile("g", "data/world").ok());
  EXPECT_TRUE(mgr_->DeleteFile("g", "nothing/here").ok());
}

TEST_F(GameServerFiles, ReadLimitIsOneMiB) {
  // The limit is inclusive: 1048576 bytes are returned whole, and one byte more is an error, not a
  // shortened result.
  put(gs_ / "exact.bin", std::string(1048576, 'a'));
  put(gs_ / "over.bin", std::string(1048577, 'a'));
  auto exact = mgr_->ReadFile("g", "exact.bin");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), 1048576u);
  auto over = mgr_->ReadFile("g", "over.bin");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.message(), "file too large (max 1MB)");
  auto dir = mgr_->ReadFile("g", "data");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.message(), "cannot read directory");
  auto missing = mgr_->ReadFile("g", "missing.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("no such file or directory"), std::string::npos);
}

TEST_F(GameServerFiles, WriteCreatesParentsAndMkdirMakesTrees) {
  ASSERT_TRUE(mgr_->WriteFile("g", "config/a/b/ops.json", "[]").ok());
  EXPECT_EQ(slurp(gs_ / "config" / "a" / "b" / "ops.json"), "[]");
  ASSERT_TRUE(mgr_->WriteFile("g", "config/a/b/ops.json", "[1]").ok());
  EXPECT_EQ(slurp(gs_ / "config" / "a" / "b" / "ops.json"), "[1]");
  struct stat st {};
  ASSERT_EQ(::stat((gs_ / "config" / "a" / "b" / "ops.json").c_str(), &st), 0);
  // Both sides drop the write bits of group and others, so the umask of the machine may leave 0644
  // or 0664. A mode of 0600 still fails, because the read bits are compared.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  ASSERT_TRUE(mgr_->Mkdir("g", "x/y/z").ok());
  EXPECT_TRUE(fs::is_directory(gs_ / "x" / "y" / "z"));
  ASSERT_TRUE(mgr_->Mkdir("g", "x/y/z").ok());           // already there
  EXPECT_FALSE(mgr_->WriteFile("g", "data", "x").ok());  // a directory

  auto list = mgr_->ListFiles("g", "");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.Name);
  // Sorted by name with files and directories mixed, which is why index 1 below is data and index
  // 2 is server.toml.
  EXPECT_EQ(names, (std::vector<std::string>{"config", "data", "server.toml", "x"}));
  EXPECT_TRUE((*list)[1].IsDir);
  EXPECT_FALSE((*list)[2].IsDir);
  EXPECT_GT((*list)[2].Size, 0);
  auto empty = mgr_->ListFiles("g", "x/y/z");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// ---- text ----

TEST(GameServerText, InvalidUTF8BytesBecomeReplacementCharacters) {
  struct Case {
    std::string in, want;
  };
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string R = "\xEF\xBF\xBD";
  // Valid sequences of one to four bytes pass unchanged. In the bad ones each byte is replaced
  // separately: the surrogate ED A0 80 gives three replacements, not one. The literal before "b"
  // is split because b is a hex digit and would otherwise become part of the \xFF escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC3", R},                          // cut short
      {"\xC0\xAF", R + R},                  // overlong
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(toValidUTF8(c.in), c.want);
}

}  // namespace
}  // namespace zerv::gameserver
