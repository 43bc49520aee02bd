/*
 * Checks how a stored session is read, when its token counts as expired, and what the account
 * state, the environment lookup and the URL opener make of odd input. Tokens are built by b64url
 * from readable JSON, so a case shows the claim it tests. The tests that need files write
 * session.json below a temporary folder and hand that folder to the auth functions. Malformed
 * input is expected to give a quiet default, such as no session, not expired or the fallback.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "auth/auth.h"
#include "support/opener_stand_in.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;
using test_support::write_text;

// base64url without padding of a JSON payload, for building tokens.
std::string b64url(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Comparing i + 2 with the size, rather than i with size - 2, keeps inputs shorter than two
  // bytes from wrapping the unsigned subtraction.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the neighbouring
    // bits.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  // A leftover byte gives two letters and two leftover bytes give three, with the unused low bits
  // zero: a lone "{" (0x7B) splits into 30 and 48, which is "ew".
  if (bytes.size() - i == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63]};
  } else if (bytes.size() - i == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63]};
  }
  return out;
}

TEST(Session, LoadSessionAcceptsOnlyANonEmptyTokenString) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    bool session;
    const char* email;
  } cases[] = {
      {"missing", std::nullopt, false, ""},
      {"empty file", "", false, ""},
      {"not json", "token=abc", false, ""},
      {"number token", R"({"token":42})", false, ""},
      {"empty token", R"({"token":"","email":"a@b"})", false, ""},
      {"array", R"(["token"])", false, ""},
      {"invalid utf-8", "{\"token\":\"a\xff\"}", false, ""},
      {"no email", R"({"token":"abc"})", true, ""},
      {"email not text", R"({"token":"abc","email":null})", true, ""},
      {"full", "  {\"token\":\"abc\",\"email\":\"a@b\",\"extra\":1}\n", true, "a@b"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so that "missing" really has no file and no case sees the one
    // before.
    TempDir dir;
    if (c.file) write_text(dir / "auth" / "session.json", *c.file);
    auto session = auth::load_session(dir.path());
    EXPECT_EQ(session.has_value(), c.session) << c.name;
    if (session) {
      // Every accepted case uses the token "abc", so the table has no column for it.
      EXPECT_EQ(session->token, "abc") << c.name;
      EXPECT_EQ(session->email, c.email) << c.name;
    }
  }
}

// The limit is inclusive: a token whose exp equals now is expired, one second later it is not. A
// token whose expiry cannot be read as a non-negative whole number counts as not expired.
TEST(Session, JwtExpiryWithStrictBase64url) {
  const int64_t now = 1'800'000'000;
  std::string header = b64url(R"({"alg":"none"})");
  struct Case {
    std::string token;
    bool expired;
  } cases[] = {
      {"opaque-token-without-dot", false},
      {header + "." + b64url(R"({"exp":1800000000})") + ".sig", true},
      {header + "." + b64url(R"({"exp":1800000001})") + ".sig", false},
      {header + "." + b64url(R"({"exp":1})"), true},                  // one dot: the rest is the payload
      {header + "." + b64url(R"({"exp":17})") + "==.sig", true},      // padding is removed first
      {header + "." + b64url(R"({"exp":-5})") + ".sig", false},
      {header + "." + b64url(R"({"exp":1.5})") + ".sig", false},
      {header + "." + b64url(R"({"exp":"1"})") + ".sig", false},
      {header + "." + b64url(R"({"sub":"x"})") + ".sig", false},
      {header + "." + b64url("not json") + ".sig", false},
      {header + ".eyJleHAiOjF9+/.sig", false},                         // standard base64 letters
      {header + ".eyJleHAiOjF9a.sig", false},                          // impossible length
      {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::token_expired(c.token, now), c.expired) << c.token;
  // {"exp":12} is 10 bytes: 14 letters whose last 4 bits are unused. Setting one of them gives
  // the same bytes to a lax decoder; the strict one refuses it.
  std::string payload = b64url(R"({"exp":12})");
  ASSERT_EQ(payload.size(), 14u);
  EXPECT_TRUE(auth::token_expired("h." + payload, now));
  // The last byte "}" (0x7D) leaves the bits 01, padded to 010000, which is the letter Q. The next
  // letter R is 010001, so only an unused bit changes; since 12 lies far before now, a decoder
  // that ignored that bit would still report the token as expired.
  payload.back() = static_cast<char>(payload.back() + 1);
  EXPECT_FALSE(auth::token_expired("h." + payload, now));
}

TEST(Session, StateShowsAnExpiredTokenAsSignedOut) {
  TempDir dir;
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  // state_json takes no clock, so exp is 1000 seconds after the epoch, which is long past at any
  // real time.
  std::string token = "h." + b64url(R"({"exp":1000})") + ".s";
  write_text(dir / "auth" / "session.json", R"({"token":")" + token + R"(","email":"ada@example.eu"})");
  EXPECT_EQ(auth::state_json(dir.path()),
            R"({"email":"ada@example.eu","error":null,"expired":true,"mode":"session","pending":false,)"
            R"("signedIn":false,"userCode":null,"verificationUri":null})");
  // A token without a dot has no readable expiry and so counts as signed in, and an empty email
  // does not change that.
  write_text(dir / "auth" / "session.json", R"({"token":"plain","email":""})");
  EXPECT_EQ(auth::state_json(dir.path()),
            R"({"email":"","error":null,"expired":false,"mode":"session","pending":false,)"
            R"("signedIn":true,"userCode":null,"verificationUri":null})");
}

// A value is returned exactly as set, spaces and trailing slash included; one that is not valid
// UTF-8 is treated like an unset one.
TEST(Session, EnvOrTakesOnlyASetNonEmptyValue) {
  unsetenv("SORVANEL_TEST_VALUE");
  EXPECT_EQ(auth::env_or("SORVANEL_TEST_VALUE", "fallback"), "fallback");
  setenv("SORVANEL_TEST_VALUE", "", 1);
  EXPECT_EQ(auth::env_or("SORVANEL_TEST_VALUE", "fallback"), "fallback");
  setenv("SORVANEL_TEST_VALUE", " spaced/ ", 1);
  EXPECT_EQ(auth::env_or("SORVANEL_TEST_VALUE", "fallback"), " spaced/ ");
  setenv("SORVANEL_TEST_VALUE", "\xff", 1);
  EXPECT_EQ(auth::env_or("SORVANEL_TEST_VALUE", "fallback"), "fallback");
}

TEST(Session, OpenUrlHandsOnlyWebAddressesToTheOpener) {
  test_support::OpenerStandIn opener;
  for (const char* refused : {"file:///etc/passwd", "no-scheme.example/page", "javascript:alert(1)", "http://",
                              "https:///path", "", "mailto:a@b.c"}) {
    auth::open_url(refused);
  }
  auth::open_url("HTTPS://Account.Example/activate?code=1");
  auth::open_url("http://127.0.0.1:4272/");
  auto opened = opener.opened(2);
  std::ranges::sort(opened);  // the openers run side by side
  // Upper case sorts before lower case, which puts the HTTPS address first; it also shows that the
  // scheme is matched without regard to case and the address passed on unchanged.
  EXPECT_EQ(opened, (std::vector<std::string>{"HTTPS://Account.Example/activate?code=1", "http://127.0.0.1:4272/"}));
}

}  // namespace
