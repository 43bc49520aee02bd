/*
 * Picks the grants that cover a command for a window, web view and origin, and tells whether a
 * facility's scope admits a value. resolve() searches the denied list before the allowed one, both
 * through matching() and applies(). Every pattern comparison, scopes included, ends in
 * glob_match().
 */
#include "platform/access.h"

#include <algorithm>
#include <fnmatch.h>

namespace platform {
namespace {

bool any_match(const std::vector<std::string>& patterns, const std::string& text) {
  return std::ranges::any_of(patterns, [&](const std::string& pattern) { return glob_match(pattern, text); });
}

// A grant applies when its context matches the origin and the caller's web view (tried first)
// or window matches one of its patterns.
bool applies(const CommandGrant& grant, const std::string& window, const std::string& webview, const Origin& origin) {
  // A grant with a remote_url needs a non-local origin whose URL matches; one without needs a
  // local origin.
  if (grant.remote_url ? origin.local || !glob_match(*grant.remote_url, origin.url) : !origin.local) return false;
  return any_match(grant.webviews, webview) || any_match(grant.windows, window);
}

std::vector<CommandGrant> matching(const std::map<std::string, std::vector<CommandGrant>>& list,
                                   const std::string& command, const std::string& window,
                                   const std::string& webview, const Origin& origin) {
  std::vector<CommandGrant> found;
  auto entry = list.find(command);
  if (entry == list.end()) return found;
  for (const CommandGrant& grant : entry->second) {
    if (applies(grant, window, webview, origin)) found.push_back(grant);
  }
  return found;
}

}  // namespace

std::vector<CommandGrant> AccessAuthority::resolve(const std::string& command, const std::string& window,
                                                   const std::string& webview, const Origin& origin) const {
  // A single matching denial empties the answer, however many allowed grants match.
  if (!matching(denied, command, window, webview, origin).empty()) return {};
  return matching(allowed, command, window, webview, origin);
}

bool AccessAuthority::scope_allows(const std::string& facility, const std::string& value) const {
  auto scope = facility_scopes.find(facility);
  // A facility with no scope entry admits nothing.
  if (scope == facility_scopes.end()) return false;
  return any_match(scope->second.allow, value) && !any_match(scope->second.deny, value);
}

// Without a colon, find() gives npos and the whole command is returned.
std::string command_facility(const std::string& command) { return command.substr(0, command.find(':')); }

bool glob_match(const std::string& pattern, const std::string& text) {
  // With flags 0 a * also matches slashes: "a*" matches "a/b".
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool valid_glob(const std::string& pattern) {
  int depth = 0;
  for (char c : pattern) {
    if (c == '[') ++depth;
    // A stray ] at depth 0 is ignored: "a]" passes, "[a" does not.
    if (c == ']' && depth > 0) --depth;
  }
  return depth == 0;
}

}  // namespace platform
