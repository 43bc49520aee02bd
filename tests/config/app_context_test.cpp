// The application context as the window shell receives it.
#include "config/app_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/embedded.h"

namespace {

// Gives each test a newly built context made from the embedded splash assets.
platform::AppContext built() {
  auto context = run_::inner(run_::splash_assets());
  EXPECT_TRUE(context.has_value());
  return *context;
}

// Gathers six bits for each character and writes a byte as soon as eight are there. "TW" gives 19
// and 22, together 12 bits: the top eight are 77, "M", and four stay for the next byte. Decoding
// stops at the first "=", and a character outside the alphabet, a line feed included, returns a
// marker text whose length fails the size checks.
std::string base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Old bits are never cleared. They run off the top of the unsigned value, which is well defined,
  // and the mask below keeps them out of the output.
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    auto at = alphabet.find(c);
    if (at == std::string::npos) return "<not base64>";
    value = (value << 6) | unsigned(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((value >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

TEST(AppContext, CarriesTheIdentityAndPackageDetails) {
  auto context = built();
  EXPECT_EQ(context.config.product_name, "Sorvanel");
  EXPECT_EQ(context.config.version, "0.1.5");
  EXPECT_EQ(context.config.identifier, "nl.sorvanel.app");
  EXPECT_EQ(context.package.name, "Sorvanel");
  EXPECT_EQ(context.package.crate_name, "sorvanel-app");
  EXPECT_EQ(context.package.authors, "you");
  // The version is held both as text and as three numbers, and the two must agree.
  EXPECT_EQ(context.package.version.text(), "0.1.5");
  EXPECT_EQ(context.package.version.major, 0u);
  EXPECT_EQ(context.package.version.minor, 1u);
  EXPECT_EQ(context.package.version.patch, 5u);
}

TEST(AppContext, DeclaresNoWindowAndNoPagePolicies) {
  auto context = built();
  EXPECT_TRUE(context.config.app.windows.empty());
  EXPECT_FALSE(context.config.app.content_security_policy.has_value());
  EXPECT_FALSE(context.config.app.asset_protocol.enabled);
  EXPECT_TRUE(context.config.app.asset_protocol.allowed_paths.empty());
  EXPECT_TRUE(context.config.app.global_script_interface);
  EXPECT_FALSE(context.dev_icon.has_value());
  // The address is kept with its trailing slash, and its host is held apart as well.
  EXPECT_EQ(context.config.build.dev_url.text, "http://localhost:1420/");
  EXPECT_EQ(context.config.build.dev_url.host, "localhost");
  EXPECT_EQ(context.config.build.frontend_dist, "../dist");
  EXPECT_EQ(context.script_extensions, (std::vector<std::string>{"core", "dialog", "opener", "updater"}));
}

TEST(AppContext, PackagesTheIconsAndTheEngine) {
  auto context = built();
  EXPECT_EQ(context.config.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(context.config.bundle.external_binaries, std::vector<std::string>{"binaries/opencode"});
  EXPECT_EQ(context.config.bundle.macos.minimum_system_version, "10.13");
  EXPECT_EQ(context.config.bundle.macos.entitlements.size(), 5u);
  // The list holds names only, so each one is also checked to be a real file in the source tree.
  for (const auto& icon : context.config.bundle.icons) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(SORVANEL_SOURCE_DIR) / "resources" / icon))
        << icon;
  }
}

TEST(AppContext, HoldsOneUpdaterEntryWithItsEndpointAndMinisignKey) {
  auto context = built();
  ASSERT_EQ(context.config.facilities.size(), 1u);
  const auto& updater = context.config.facilities.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  ASSERT_TRUE(updater.at("endpoints").is_array());
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  std::string endpoint = updater.at("endpoints")[0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/download/latest.json")) << endpoint;

  std::string key = updater.at("pubkey");
  // 152 base64 characters are 38 groups of three bytes, so 114 bytes without padding.
  ASSERT_EQ(key.size(), 152u);
  std::string file = base64_decode(key);
  ASSERT_EQ(file.size(), 114u);
  auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // The decoded key is itself a small text file: a comment line, then a line with a second layer
  // of base64.
  std::string comment = file.substr(0, newline), key_line = file.substr(newline + 1);
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
  ASSERT_EQ(key_line.size(), 57u);  // 56 base64 characters and the line feed
  EXPECT_EQ(key_line.back(), '\n');
  std::string raw = base64_decode(key_line.substr(0, 56));
  // 56 characters give 42 bytes: a tag of two, a key id of eight and the 32-byte Ed25519 key.
  ASSERT_EQ(raw.size(), 42u);
  EXPECT_EQ(raw.substr(0, 2), "Ed");  // the Ed25519 signature algorithm
  // The comment names the key id, which is stored little-endian after the tag.
  std::string id;
  // Walks the id from its last byte to its first. Bytes 01 02 03 04 05 06 07 08 would read
  // "0807060504030201", the order used in the comment line.
  for (int i = 9; i >= 2; --i) {
    char hex[3];
    // The cast to unsigned char stops sign extension: a byte of 0xFA would otherwise print as
    // FFFFFFFA and be cut to "FF" by the three-byte buffer.
    std::snprintf(hex, sizeof hex, "%02X", unsigned(static_cast<unsigned char>(raw[size_t(i)])));
    id += hex;
  }
  EXPECT_NE(comment.find(id), std::string::npos) << comment << " " << id;
}

TEST(AppContext, DefaultWindowIconIsThe32PixelPictureAsRgba) {
  auto context = built();
  EXPECT_EQ(context.default_window_icon.width, 32u);
  EXPECT_EQ(context.default_window_icon.height, 32u);
  // 32 x 32 pixels with four bytes each. Index 0 is the red value of the first pixel and index 3
  // its alpha.
  ASSERT_EQ(context.default_window_icon.rgba.size(), 4096u);
  // The mark's corner is its ink frame, fully opaque.
  EXPECT_EQ(context.default_window_icon.rgba[0], 0x1A);
  EXPECT_EQ(context.default_window_icon.rgba[3], 0xFF);
}

TEST(AppContext, EmbedsTheThreeSplashFilesCompressed) {
  auto context = built();
  ASSERT_EQ(context.assets.size(), 3u);
  for (const auto& asset : context.assets) {
    auto bytes = platform::decompress_asset(asset);
    ASSERT_TRUE(bytes.has_value()) << asset.path;
    // The leading slash has to go: joining a path with an absolute one would drop the source
    // directory altogether.
    std::filesystem::path source = std::filesystem::path(SORVANEL_SOURCE_DIR) / "resources" / "splash" /
                                   asset.path.substr(1);
    std::ifstream in(source, std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(*bytes, expected) << asset.path;
  }
  auto page = platform::decompress_asset(context.assets[0]);
  EXPECT_EQ(context.assets[0].path, "/index.html");
  EXPECT_EQ(context.assets[0].mime, "text/html");
  EXPECT_NE(page->find("<p id=\"status\" class=\"status\">Starting Sorvanel\u2026</p>"), std::string::npos);
  // The link in the page and the path of the second asset must stay the same text, so a renamed
  // stylesheet needs a change in both.
  EXPECT_NE(page->find("href=\"/assets/index-Ckt8EUGP.css\""), std::string::npos);
  EXPECT_EQ(context.assets[1].path, "/assets/index-Ckt8EUGP.css");
  EXPECT_EQ(context.assets[2].path, "/logo.png");
  EXPECT_EQ(context.assets[2].mime, "image/png");
}
