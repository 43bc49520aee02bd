// The navigation guard over its table; refused web addresses go to the user's browser.
#include "lib/navigation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/opener_stand_in.h"

TEST(GuardNavigation, DecidesByTheTable) {
  struct Case {
    const char* address;
    bool allowed;
    // True only in rows that are refused and use http or https; a refused file, mailto or ftp
    // address must open nothing.
    bool to_browser;
  };
  const Case cases[] = {
      {"sorvanel://localhost/index.html", true, false},
      {"sorvanel://localhost/assets/index-Ckt8EUGP.css", true, false},
      {"about:blank", true, false},
      {"data:text/html,<p>hello</p>", true, false},
      {"blob:http://127.0.0.1:4272/0c2d", true, false},
      {"http://127.0.0.1:4272/", true, false},
      {"http://127.0.0.1:8799/notebook", true, false},
      {"https://localhost:5173/dev/server", true, false},
      {"HTTP://LOCALHOST/upper", true, false},
      {"http://sorvanel.localhost/index.html", true, false},
      {"http://localhost.example.org/", false, true},
      {"http://localhost.localdomain:4272/", false, true},
      {"http://127.0.0.1.evil.example/", false, true},
      {"http://192.168.1.20:4272/p/site/", false, true},
      {"https://outside.example/page", false, true},
      {"https://sorvanel.localhost.example/", false, true},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"mailto:someone@example.org", false, false},
      {"ftp://127.0.0.1/", false, false},
      {"not a url", false, false},
  };
  // Must exist before the first guard call, which may already hand over an address.
  test_support::OpenerStandIn opener;
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    EXPECT_EQ(guard_navigation(c.address), c.allowed) << c.address;
    if (c.to_browser) expected_opened.push_back(c.address);
  }
  auto opened = opener.opened(expected_opened.size(), 10);
  // Sorting both lists leaves the order of openings unchecked, but a missing, extra or repeated
  // address still fails.
  std::sort(opened.begin(), opened.end());
  std::sort(expected_opened.begin(), expected_opened.end());
  EXPECT_EQ(opened, expected_opened);
}
