// Paths and names inside a share's file index.
#include "handlers/share_paths.h"

#include <gtest/gtest.h>

#include <string>

using zerv::cleanSharePath;
using zerv::isValidFileName;
using zerv::isValidSharePath;

TEST(SharePaths, FolderPathsAreJudgedByTheirCleanedForm) {
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {"/", true},          {"/a/b", true},      {"/a//b/", true},
      {"/x/../y", true},     // cleans to /y
      {"/..", true},         // climbing above the root stays at the root
      {"/../../etc", true},  // cleans to /etc: inside the share
      {"/./a/.", true},     {"/a.b/c.d", true},  {"/.hidden", true},
      {"", false},          {"a/b", false},                            // no leading slash
      {".", false},         {"..", false},       {"/my..dir", false},  // two dots inside a name
      {"/a/..b", false},    {"/a/b../c", false}, {"/...", false},
      {"\\a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidSharePath(c.path), c.valid) << c.path;
}

TEST(SharePaths, CleaningMergesSlashesAndResolvesDots) {
  EXPECT_EQ(cleanSharePath("/"), "/");
  EXPECT_EQ(cleanSharePath("//a///b//"), "/a/b");
  EXPECT_EQ(cleanSharePath("/a/./b/../c"), "/a/c");
  EXPECT_EQ(cleanSharePath("/../.."), "/");
  EXPECT_EQ(cleanSharePath("/a/../../b"), "/b");
}

TEST(SharePaths, FileNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a.txt", true},
      {"...", true},  // only "." and ".." themselves are refused
      {"..x", true},
      {" ", true},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidFileName(c.name), c.valid) << c.name;
}
