#include "http/body.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zerv {
namespace {

// An empty body given as a default view has no storage; reading it must end
// the body without touching memory (the sanitizers fail the test otherwise).
TEST(StringBodyReader, EmptyBodiesEndAtOnce) {
  for (std::string_view body : {std::string_view{}, std::string_view("")}) {
    StringBodyReader r(body, 3);
    char buf[8];
    auto n = r.read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
  }
}

TEST(StringBodyReader, StepAndLimitBoundEachRead) {
  StringBodyReader r("abcdefgh", 3);
  r.setLimit(5);
  char buf[8];
  auto a = r.read(buf, sizeof buf);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(std::string_view(buf, *a), "abc");
  auto b = r.read(buf, sizeof buf);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(std::string_view(buf, *b), "de");
  // Bytes remain past the limit: the body is too large.
  EXPECT_FALSE(r.read(buf, sizeof buf).ok());
}

}  // namespace
}  // namespace zerv
