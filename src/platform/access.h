// The window shell's access authority: which script-bridge commands a page may call, from which
// windows and from what kind of content, and the address scopes of the facilities.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Where the calling page came from: the shell's own scheme (local), or an address (remote).
struct Origin {
  bool local = false;
  std::string url;  // the page's address, for remote content
};

// One grant of the allow-list.
struct CommandGrant {
  std::vector<std::string> windows;   // glob patterns over the whole window label
  std::vector<std::string> webviews;  // glob patterns over the whole web-view label
  // Local content when empty; else a remote grant for pages whose address matches this glob.
  std::optional<std::string> remote_url;
  std::optional<std::string> scope;  // name of a command scope
};

// Allowed and denied glob patterns over the values a facility is given (addresses).
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct AccessAuthority {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // command -> its grants
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::string, Scope> command_scopes;
  std::map<std::string, Scope> facility_scopes;  // facility name ("opener") -> scope
  std::vector<std::string> app_commands;         // the program's own commands under the check
  std::map<std::string, std::string> descriptions;  // permission -> what it allows; not checked

  // The grants that apply to a call, or none when it is refused.
  std::vector<CommandGrant> resolve(const std::string& command, const std::string& window,
                                    const std::string& webview, const Origin& origin) const;
  // Whether a facility may act on the value: it matches an allowed pattern and no denied one.
  bool scope_allows(const std::string& facility, const std::string& value) const;
};

// The facility a command belongs to: the part before ':' ("opener:open_url" -> "opener").
std::string command_facility(const std::string& command);

// Whole-text glob match: '*' any run of characters, '?' one character.
bool glob_match(const std::string& pattern, const std::string& text);

// Whether a glob pattern is well formed (brackets closed); checked when the authority is built.
bool valid_glob(const std::string& pattern);

}  // namespace platform
