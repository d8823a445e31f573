// Debug builds route Boost's assertions in the HTTP parser through this
// handler (the files that parse requests are compiled with
// BOOST_ENABLE_ASSERT_DEBUG_HANDLER). One assertion there is wrong: Beast's
// chunk parser asserts that the buffer holding the last chunk's header has at
// least five bytes, yet a client that sends "0\r\n" and then the final CRLF a
// byte at a time reaches it with three or four. The code after it handles
// that case (release builds, where the assertion is compiled out, run it), so
// that one must not end the server; every other failed assertion still does.
#include <boost/assert.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#if defined(BOOST_ENABLE_ASSERT_DEBUG_HANDLER) && !defined(NDEBUG)
namespace {

bool knownWrong(std::string_view expr, std::string_view file) {
  return expr == "n >= 5" && file.ends_with("beast/http/impl/basic_parser.ipp");
}

}  // namespace

namespace boost {

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  if (knownWrong(expr, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.%s%s\n", file, line, function, expr,
               msg != nullptr ? " " : "", msg != nullptr ? msg : "");
  std::abort();
}

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost
#endif
