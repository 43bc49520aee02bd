// A project folder as the confined agent can leave it: links that stay inside, links out of
// it, into its .git folder and back to itself, a named pipe, a socket and (where the machine
// lets a test make one) a device node.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct HostileTree {
  struct File {
    std::string name;  // relative to the folder
    std::string text;
  };
  // Files a copy keeps; "inner.txt" and "subalias/x.txt" are reached through links that stay
  // inside, "self" links to the folder itself (a copy leaves it out, a server serves through it).
  std::vector<File> kept;
  // Entries a copy leaves out and a server refuses: 403 when they lead outside the folder, 404
  // when they lead into .git or name no regular file.
  std::vector<std::string> leading_out;
  std::vector<std::string> not_served;
};

// Lays the tree out in `folder`; `outside` receives the secret file the outward links name.
HostileTree lay_out_hostile_tree(const std::filesystem::path& folder, const std::filesystem::path& outside);

}  // namespace test_support
