/*
 * Checks what seeding writes into the engine's two files, its configuration and its credentials,
 * for different sign-ins, environments and folder states. The fixture gives each test a temporary
 * HOME and data folder; a test puts a session, variables, a home file or links in place, seeds,
 * and compares both files byte for byte with texts built by expected_config and expected_auth.
 * Environment variables belong to the whole process, so SetUp has to run before a case sets its
 * own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/engine_config.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_text;

namespace {

// The configuration file exactly as the engine gets it, with the base address in place of @BASE@.
constexpr const char* CONFIG_TEMPLATE = R"json({
  "$schema": "https://opencode.ai/config.json",
  "model": "sorvanel/glm-5.2",
  "permission": {
    "external_directory": "deny"
  },
  "provider": {
    "sorvanel": {
      "models": {
        "deepseek-v4-pro": {
          "limit": {
            "context": 256000,
            "output": 8192
          },
          "name": "DeepSeek V4 Pro (EU, agentic)"
        },
        "devstral-2-123b-instruct-2512": {
          "limit": {
            "context": 128000,
            "output": 8192
          },
          "name": "Devstral 2 (EU, coding)"
        },
        "glm-5.2": {
          "limit": {
            "context": 128000,
            "output": 8192
          },
          "name": "GLM 5.2 (EU)"
        },
        "kimi-k2.6": {
          "limit": {
            "context": 256000,
            "output": 8192
          },
          "name": "Kimi K2.6 (EU, reasoning)"
        },
        "kimi-k2.7-code": {
          "limit": {
            "context": 256000,
            "output": 8192
          },
          "name": "Kimi K2.7 Code (EU, coding)"
        },
        "mistral-medium-3.5-128b": {
          "limit": {
            "context": 128000,
            "output": 8192
          },
          "name": "Mistral Medium (EU, balanced)"
        },
        "mistral-small-3.2-24b-instruct-2506": {
          "limit": {
            "context": 128000,
            "output": 8192
          },
          "name": "Mistral Small (EU, fast)"
        },
        "qwen3.5-397b-a17b": {
          "limit": {
            "context": 256000,
            "output": 8192
          },
          "name": "Qwen 3.5 (EU, reasoning)"
        }
      },
      "name": "Sorvanel (EU, metered)",
      "npm": "@ai-sdk/openai-compatible",
      "options": {
        "baseURL": "@BASE@"
      }
    }
  }
})json";

std::string expected_config(const std::string& base_url) {
  std::string text = CONFIG_TEMPLATE;
  text.replace(text.find("@BASE@"), 6, base_url);
  return text;
}

// The key goes in unescaped, so a test key must hold no quote or backslash. The comparison is
// exact, down to the two-space indents and the lack of a final newline.
std::string expected_auth(const std::string& key) {
  return "{\n  \"sorvanel\": {\n    \"key\": \"" + key + "\",\n    \"type\": \"api\"\n  }\n}";
}

class EngineConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values from the developer's shell or an earlier case would otherwise take part in choosing
    // the mode.
    for (const char* name : {"SCALEWAY_API_KEY", "SCALEWAY_SECRET_KEY", "SORVANEL_GATEWAY"}) unsetenv(name);
    // The default gateway address is a build setting; the tests name their own.
    setenv("SORVANEL_GATEWAY_URL", "https://gateway.example", 1);
    // Credentials are also looked up below HOME, so it must not lead to the real user's folder.
    setenv("HOME", (tmp / "home").c_str(), 1);
  }
  // The token becomes the key in auth.json once reseed has run.
  void sign_in() { write_text(data / "auth" / "session.json", R"({"token":"sess-tok","email":"a@b"})"); }
  void reseed() { reseed_engine(data, data / "engine-config", data / "engine-data"); }
  std::string config() { return platform::read_file(data / "engine-config/opencode/opencode.json").value_or("<none>"); }
  std::string credentials() { return platform::read_file(data / "engine-data/opencode/auth.json").value_or("<none>"); }

  TempDir tmp;
  // Must stay below tmp: members are initialised in the order they are declared, and this one uses
  // tmp.
  fs::path data = tmp / "data";
};

// The address from SetUp with /v1 added, as the engine's provider gets it.
constexpr const char* GATEWAY = "https://gateway.example/v1";
constexpr const char* SCALEWAY = "https://api.scaleway.ai/v1";

TEST_F(EngineConfig, SessionWinsOverADeveloperKey) {
  sign_in();
  // Both credentials are now present, so the result shows which one takes precedence.
  setenv("SCALEWAY_API_KEY", "scw-key", 1);
  EXPECT_EQ(cred_mode(data), "session");
  reseed();
  EXPECT_EQ(config(), expected_config(GATEWAY));
  EXPECT_EQ(credentials(), expected_auth("sess-tok"));
  struct stat info {};
  ASSERT_EQ(stat((data / "engine-data/opencode/auth.json").c_str(), &info), 0);
  // The mask drops the file type bits; 0600 lets only the owner read and write the key.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(EngineConfig, ModesAndWhatTheyWrite) {
  // Each row gives the surroundings and the expected mode, address and key. The mode does not
  // depend on a usable key alone: an empty key in the home file still gives "devkey", while a
  // number in its place gives "none".
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* home_auth;  // the user's own engine credentials, or null
    const char* mode;
    const char* base;
    const char* key;
  } cases[] = {
      {"nothing", {}, nullptr, "none", GATEWAY, ""},
      {"api key", {{"SCALEWAY_API_KEY", "k1"}}, nullptr, "devkey", SCALEWAY, "k1"},
      {"gateway forced", {{"SCALEWAY_API_KEY", "k1"}, {"SORVANEL_GATEWAY", "1"}}, nullptr, "none", GATEWAY, ""},
      {"gateway true is not 1", {{"SCALEWAY_API_KEY", "k1"}, {"SORVANEL_GATEWAY", "true"}}, nullptr, "devkey", SCALEWAY, "k1"},
      {"empty api key", {{"SCALEWAY_API_KEY", ""}, {"SCALEWAY_SECRET_KEY", "k2"}}, nullptr, "devkey", SCALEWAY, "k2"},
      {"home file", {}, R"({"sorvanel":{"type":"api","key":"k3"}})", "devkey", SCALEWAY, "k3"},
      {"home file empty key", {}, R"({"sorvanel":{"key":""}})", "devkey", SCALEWAY, ""},
      {"home file key not text", {}, R"({"sorvanel":{"key":5}})", "none", GATEWAY, ""},
      {"home file not json", {}, "{sorvanel", "none", GATEWAY, ""},
      {"gateway address with slash", {{"SORVANEL_GATEWAY_URL", "http://127.0.0.1:9/"}}, nullptr, "none",
       "http://127.0.0.1:9//v1", ""},
  };
  for (const auto& c : cases) {
    // Runs again for each row to undo the variables of the row before: SCALEWAY_SECRET_KEY=k2
    // would otherwise still be set when the home file with k3 is tried. It also restores the
    // gateway address.
    SetUp();
    std::error_code ignored;
    // Removes the credentials file of the previous row. The data folder stays, so each reseed also
    // has to overwrite the files of the row before.
    fs::remove_all(tmp / "home", ignored);
    if (c.home_auth) write_text(tmp / "home/.local/share/opencode/auth.json", c.home_auth);
    // The final 1 means overwrite, which lets a row replace the gateway address that SetUp has
    // just set.
    for (auto [name, value] : c.env) setenv(name, value, 1);
    EXPECT_EQ(cred_mode(data), c.mode) << c.name;
    reseed();
    EXPECT_EQ(config(), expected_config(c.base)) << c.name;
    EXPECT_EQ(credentials(), expected_auth(c.key)) << c.name;
  }
}

TEST_F(EngineConfig, FilesAreReplacedWholeAndOldTempFilesDoNotStay) {
  // The first key is the longer one, so writing the second over it in place without truncating
  // would leave its tail behind "short".
  seed_engine(data / "engine-config", data / "engine-data", "http://a/v1", "a-much-longer-key-than-the-next");
  seed_engine(data / "engine-config", data / "engine-data", "http://b/v1", "short");
  EXPECT_EQ(config(), expected_config("http://b/v1"));
  EXPECT_EQ(credentials(), expected_auth("short"));
  int entries = 0;
  // An entry's path is not empty, so each entry adds 1. A leftover temporary file beside auth.json
  // would make the count 2.
  for (const auto& entry : fs::directory_iterator(data / "engine-data/opencode")) entries += !entry.path().empty();
  EXPECT_EQ(entries, 1);
}

TEST_F(EngineConfig, AnUnwritableFolderDoesNotStopTheOtherFile) {
  // With a regular file at this path, the folder engine-config/opencode cannot be created, so only
  // the credentials can be written.
  write_text(data / "engine-config", "a file where the folder should be");
  seed_engine(data / "engine-config", data / "engine-data", "http://x/v1", "k");
  EXPECT_EQ(config(), "<none>");
  EXPECT_EQ(credentials(), expected_auth("k"));
}

// The engine writes below engine-config and engine-data, and may leave links there to the
// user's own engine files under HOME: seeding replaces each link (in the folder's place or the
// file's) with the real folder or file and leaves the user's files as they were.
TEST_F(EngineConfig, LinksLeftInTheEnginesFoldersAreReplacedNotWrittenThrough) {
  fs::path user_config = tmp / "home/.config/opencode/opencode.json";
  fs::path user_auth = tmp / "home/.local/share/opencode/auth.json";
  struct Case {
    const char* name;
    fs::path link;    // what is made a link
    fs::path target;  // where it leads
  } cases[] = {
      {"config folder", data / "engine-config/opencode", user_config.parent_path()},
      {"data folder", data / "engine-data/opencode", user_auth.parent_path()},
      {"config file", data / "engine-config/opencode/opencode.json", user_config},
      {"credentials file", data / "engine-data/opencode/auth.json", user_auth},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // Removes links themselves without following them, so the user's files survive. The session
    // goes too, which is why sign_in runs in every round.
    fs::remove_all(data, ignored);
    write_text(user_config, "{\"user\":\"config\"}");
    write_text(user_auth, "{\"user\":\"auth\"}");
    // Creates only the parent, since create_symlink fails when something already stands at the
    // link's own path.
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);
    sign_in();
    reseed();
    EXPECT_EQ(platform::read_file(user_config).value_or(""), "{\"user\":\"config\"}") << c.name;
    EXPECT_EQ(platform::read_file(user_auth).value_or(""), "{\"user\":\"auth\"}") << c.name;
    EXPECT_FALSE(fs::is_symlink(c.link)) << c.name;
    for (const char* folder : {"engine-config/opencode", "engine-data/opencode"}) {
      // symlink_status does not follow links, so a link to a folder would show up here as a link
      // and fail.
      EXPECT_EQ(fs::symlink_status(data / folder).type(), fs::file_type::directory) << c.name << " " << folder;
    }
    EXPECT_EQ(config(), expected_config(GATEWAY)) << c.name;
    EXPECT_EQ(credentials(), expected_auth("sess-tok")) << c.name;
  }
}

}  // namespace
