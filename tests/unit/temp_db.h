// A database of its own in a fresh temporary directory, for tests of the
// database layer and the query objects.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database/database.h"

namespace zerv::test {

class TempDBTest : public ::testing::Test {
 protected:
  // Makes dir_ (named after `prefix`) and opens dir_/zerv.db into db_; call
  // it inside ASSERT_NO_FATAL_FAILURE.
  void openTempDB(const std::string& prefix, int maxReaders = 8) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto r = db::DB::Open((dir_ / "zerv.db").string(), maxReaders);
    ASSERT_TRUE(r.ok()) << r.message();
    db_ = *r;
  }
  void TearDown() override {
    if (db_) db_->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv::test
