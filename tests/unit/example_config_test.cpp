// The shipped example configuration must stay in step with the loader: it
// parses, names every key the loader reads and no other, shows the defaults,
// and explains each key.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace zerv {
namespace {

// Holds the example file against the loader, then feeds the loader short sections of its own. The
// parsed example is flattened to dotted names and matched with KnownKeys, the loaded one is
// compared with a default-constructed Config, and a scan of the raw lines covers the comments,
// which parsing does not keep. A key added only to KnownKeys or only to the example makes a test
// fail. The section tests go through a temporary file because Load takes a path.
const std::string kExample = std::string(ZERV_SOURCE_DIR) + "/zerv.example.toml";

// Goes one level deep: port under [server] becomes "server.port". A table nested inside a section
// is not opened and counts as one key under its own name.
std::set<std::string> fileKeys(const toml::table& root) {
  std::set<std::string> keys;
  for (const auto& [section, node] : root) {
    const auto* t = node.as_table();
    if (t == nullptr) {
      // A value outside any section keeps its bare name, so it is reported as unknown unless
      // KnownKeys lists it without a dot.
      keys.insert(std::string(section.str()));
      continue;
    }
    for (const auto& [key, value] : *t) {
      (void)value;
      keys.insert(std::string(section.str()) + "." + std::string(key.str()));
    }
  }
  return keys;
}

TEST(ExampleConfig, NamesExactlyTheKeysTheLoaderReads) {
  toml::table root;
  // toml++ reports a syntax error by throwing here. root is declared beforehand because the macro
  // runs the statement in a scope of its own.
  ASSERT_NO_THROW(root = toml::parse_file(kExample)) << kExample;
  const std::set<std::string> inFile = fileKeys(root);
  const std::vector<std::string> known = KnownKeys();
  // An empty list would let the next loop pass without checking anything. Adding keys keeps this
  // true, while dropping below 29 needs the number changed.
  ASSERT_GE(known.size(), 29u);
  for (const auto& k : known) EXPECT_TRUE(inFile.count(k)) << k << " is missing from the example";
  for (const auto& k : inFile) {
    EXPECT_NE(std::find(known.begin(), known.end(), k), known.end())
        << k << " is in the example but the loader ignores it";
  }
}

TEST(ExampleConfig, LoadsToTheDefaultsWithThePlaceholderSecret) {
  auto loaded = Load(kExample);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  const Config& c = *loaded;
  // The defaults are taken from the type itself, so changing a default without changing the
  // example fails below and no expected value has to be repeated here.
  const Config d;
  // The placeholder makes a copied-but-unedited file refuse to start.
  EXPECT_EQ(c.auth.jwt_secret, kPlaceholderSecret);
  EXPECT_FALSE(isUsableJWTSecret(c.auth.jwt_secret));

  // These fields are listed by hand. A new one is compared only after its own line is added.
  EXPECT_EQ(c.server.host, d.server.host);
  EXPECT_EQ(c.server.port, d.server.port);
  EXPECT_EQ(c.server.name, d.server.name);
  EXPECT_EQ(c.server.description, d.server.description);
  EXPECT_EQ(c.server.source_url, d.server.source_url);
  EXPECT_EQ(c.server.stun_url, d.server.stun_url);
  EXPECT_EQ(c.server.turn_urls, d.server.turn_urls);
  EXPECT_EQ(c.server.turn_secret, d.server.turn_secret);
  EXPECT_EQ(c.server.max_connections_per_user, d.server.max_connections_per_user);
  EXPECT_EQ(c.database.path, d.database.path);
  EXPECT_EQ(c.auth.access_token_ttl, d.auth.access_token_ttl);
  EXPECT_EQ(c.auth.refresh_token_ttl, d.auth.refresh_token_ttl);
  EXPECT_EQ(c.auth.challenge_ttl, d.auth.challenge_ttl);
  EXPECT_EQ(c.uploads.dir, d.uploads.dir);
  EXPECT_EQ(c.uploads.max_size_mb, d.uploads.max_size_mb);
  EXPECT_EQ(c.uploads.allowed_types, d.uploads.allowed_types);
  EXPECT_EQ(c.uploads.storage_max_mb, d.uploads.storage_max_mb);
  EXPECT_EQ(c.uploads.channel_history_limit, d.uploads.channel_history_limit);
  EXPECT_EQ(c.ratelimit.requests_per_second, d.ratelimit.requests_per_second);
  EXPECT_EQ(c.ratelimit.burst, d.ratelimit.burst);
  EXPECT_EQ(c.registration.open, d.registration.open);
  EXPECT_EQ(c.lan.enabled, d.lan.enabled);
  EXPECT_EQ(c.lan.interface, d.lan.interface);
  EXPECT_EQ(c.lan.subnet, d.lan.subnet);
  EXPECT_EQ(c.lan.port, d.lan.port);
  EXPECT_EQ(c.lan.endpoint, d.lan.endpoint);
  EXPECT_EQ(c.gameservers.enabled, d.gameservers.enabled);
  EXPECT_EQ(c.gameservers.data_dir, d.gameservers.data_dir);
  EXPECT_EQ(c.metrics.enabled, d.metrics.enabled);
  EXPECT_EQ(c.metrics.host, d.metrics.host);
  EXPECT_EQ(c.metrics.port, d.metrics.port);
  // Equality with the default is not enough here: if the default and the example both became true,
  // the comparison would still hold and only this line would fail.
  EXPECT_FALSE(c.metrics.enabled) << "metrics must stay opt-in";
  EXPECT_EQ(c.tls.cert_file, d.tls.cert_file);
  EXPECT_EQ(c.tls.key_file, d.tls.key_file);
  EXPECT_EQ(c.tls.acme_domains, d.tls.acme_domains);
  EXPECT_EQ(c.tls.acme_email, d.tls.acme_email);
  EXPECT_EQ(c.tls.acme_directory, d.tls.acme_directory);
  EXPECT_EQ(c.tls.http_port, d.tls.http_port);
  EXPECT_EQ(c.tls.acme_ca_file, d.tls.acme_ca_file);
  EXPECT_FALSE(c.tls.enabled()) << "a copied example serves plain HTTP until TLS is set up";
  EXPECT_EQ(c.web.enabled, d.web.enabled);
  EXPECT_EQ(c.web.dir, d.web.dir);
  EXPECT_TRUE(d.web.enabled) << "the client is served unless switched off";
}

TEST(ExampleConfig, EveryKeyHasACommentAbove) {
  std::ifstream in(kExample);
  ASSERT_TRUE(in) << kExample;
  std::string line, previous;
  int keys = 0;
  while (std::getline(in, line)) {
    // A key line starts in the first column and has spaces around the equals sign, so "port = 1"
    // counts and "port=1" does not. Refusing a leading space leaves out the indented lines of a
    // multi-line array.
    const bool isKey = !line.empty() && line[0] != '#' && line[0] != '[' && line[0] != ' ' &&
                       line.find(" = ") != std::string::npos;
    if (isKey) {
      ++keys;
      // Searching from position 0 makes this a prefix test. The space is part of it, so "#text" is
      // not accepted as an explanation.
      EXPECT_EQ(previous.rfind("# ", 0), 0u) << "no comment above: " << line;
    }
    // Updated for blank lines and section headers too, so the comment has to stand directly above
    // its key.
    previous = line;
  }
  // Catches keys the scan passed over, for instance one written without spaces around the equals
  // sign.
  EXPECT_EQ(keys, static_cast<int>(KnownKeys().size()));
}

}  // namespace
}  // namespace zerv

namespace zerv {
namespace {

// The bracketed IPv6 host must come back with its brackets. The integer 1 is refused for enabled,
// so no value is converted to the expected type.
TEST(MetricsConfigLoad, SectionIsReadAndCheckedLikeTheOthers) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/zerv-metrics-test.toml";
  struct Case {
    const char* toml;
    const char* error;  // nullptr: loads
  } cases[] = {
      {"[metrics]\nenabled = true\nhost = \"[::1]\"\nport = 9100\n", nullptr},
      {"[metrics]\nport = \"9100\"\n", "metrics.port: expected integer, found string"},
      {"[metrics]\nenabled = 1\n", "metrics.enabled: expected boolean, found integer"},
  };
  for (const auto& c : cases) {
    // The temporary stream truncates the file and closes at the end of this statement, so Load
    // sees the complete text of this case only.
    std::ofstream(path) << c.toml;
    auto loaded = Load(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(loaded.ok()) << loaded.message();
      EXPECT_TRUE(loaded->metrics.enabled);
      EXPECT_EQ(loaded->metrics.host, "[::1]");
      EXPECT_EQ(loaded->metrics.port, 9100);
    } else {
      ASSERT_FALSE(loaded.ok()) << c.toml;
      // The whole message is compared, so rewording an error in the loader means changing the
      // cases as well.
      EXPECT_EQ(loaded.message(), c.error);
    }
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace zerv

namespace zerv {
namespace {

// The first case fills in both the certificate files and the ACME domains, so one load can check
// both ways of configuring TLS. A wrong array is reported under the key alone, a wrong element
// with its index: [1] gives "tls.acme_domains[0]".
TEST(TLSConfigLoad, SectionIsReadAndCheckedLikeTheOthers) {
  const std::string path = ::testing::TempDir() + "/zerv-tls-test.toml";
  struct Case {
    const char* toml;
    const char* error;  // nullptr: loads
  } cases[] = {
      {"[tls]\ncert_file = \"c.pem\"\nkey_file = \"k.pem\"\nacme_domains = [\"a.example\", "
       "\"b.example\"]\nacme_email = \"o@example.org\"\nacme_directory = "
       "\"https://acme.test/dir\"\nhttp_port = 8081\nacme_ca_file = \"ca.pem\"\n",
       nullptr},
      {"[tls]\nacme_domains = \"a.example\"\n",
       "tls.acme_domains: expected array of strings, found string"},
      {"[tls]\nacme_domains = [1]\n", "tls.acme_domains[0]: expected string, found integer"},
      {"[tls]\nhttp_port = \"80\"\n", "tls.http_port: expected integer, found string"},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.toml;
    auto loaded = Load(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(loaded.ok()) << loaded.message();
      const TLSConfig& t = loaded->tls;
      EXPECT_EQ(t.cert_file, "c.pem");
      EXPECT_EQ(t.key_file, "k.pem");
      EXPECT_EQ(t.acme_domains, (std::vector<std::string>{"a.example", "b.example"}));
      EXPECT_EQ(t.acme_email, "o@example.org");
      EXPECT_EQ(t.acme_directory, "https://acme.test/dir");
      EXPECT_EQ(t.http_port, 8081);
      EXPECT_EQ(t.acme_ca_file, "ca.pem");
      EXPECT_TRUE(t.filesConfigured());
      EXPECT_TRUE(t.acmeConfigured());
    } else {
      ASSERT_FALSE(loaded.ok()) << c.toml;
      EXPECT_EQ(loaded.message(), c.error);
    }
  }
  std::remove(path.c_str());
  // http_port has a value even when nothing is configured, so it must not count as a sign that TLS
  // is on.
  const TLSConfig d;
  EXPECT_EQ(d.http_port, 80);
  EXPECT_FALSE(d.enabled());
}

}  // namespace
}  // namespace zerv
