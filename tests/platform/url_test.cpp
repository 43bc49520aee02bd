/*
 * Table-driven checks of platform::parse_url: one table pairs addresses it accepts with the
 * scheme, host and port expected of them, the other lists strings for which it must return an
 * empty optional.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

TEST(ParseUrl, GivesSchemeAndHostInLowerCase) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4272/", "http", "127.0.0.1", "4272"},
      {"HTTPS://LocalHost/a?b#c", "https", "localhost", ""},
      {"sorvanel://localhost/index.html", "sorvanel", "localhost", ""},
      {"about:blank", "about", "", ""},
      {"data:text/html,<p>hi</p>", "data", "", ""},
      {"file:///etc/passwd", "file", "", ""},
      {"http://[::1]:8799/", "http", "::1", "8799"},
      {"http://user@192.168.1.20:4272/p/site/", "http", "192.168.1.20", "4272"},
      {"https://example.org/a b/<c>?q=\"d\"", "https", "example.org", ""},
  };
  for (const auto& c : cases) {
    auto url = platform::parse_url(c.text);
    ASSERT_TRUE(url.has_value()) << c.text;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->text, c.text);
  }
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  for (const char* text : {"", "/relative/path", "no scheme here", "://x", "1http://x/"}) {
    EXPECT_FALSE(platform::parse_url(text).has_value()) << text;
  }
}
