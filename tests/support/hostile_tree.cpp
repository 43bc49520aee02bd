/*
 * Lays out a folder of plain files, links and special files, and returns the names sorted by how a
 * copy or a server should treat them. The plain files come first, then the links and special
 * files. Entries that depend on the machine are listed only when they could be made, so a test can
 * check every returned name.
 */
#include "support/hostile_tree.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace test_support {
namespace {

// A socket file, as a development server leaves one; the listening descriptor is closed again.
bool make_socket_file(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, since strcpy also needs room for the closing zero.
  if (path.native().size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // bind creates the file, and closing the descriptor does not remove it.
  bool made = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return made;
}

}  // namespace

HostileTree lay_out_hostile_tree(const fs::path& folder, const fs::path& outside) {
  HostileTree tree;
  tree.kept = {{"index.html", "<p>index</p>"}, {"page.html", "page"},     {"inner.txt", "page"},
               {"sub/x.txt", "x"},             {"subalias/x.txt", "x"}};
  write_text(folder / "index.html", "<p>index</p>");
  write_text(folder / "page.html", "page");
  write_text(folder / "sub/x.txt", "x");
  write_text(folder / ".git/config", "[core]\n");
  write_text(outside / "id_rsa", "PRIVATE KEY");
  // A relative target is resolved from the link's own folder, so this stays inside wherever
  // `folder` lies.
  fs::create_symlink("page.html", folder / "inner.txt");
  fs::create_directory_symlink("sub", folder / "subalias");

  fs::create_symlink(outside / "id_rsa", folder / "key.txt");
  fs::create_directory_symlink(outside, folder / "up");
  fs::create_symlink("/dev/zero", folder / "zero");
  tree.leading_out = {"key.txt", "up/id_rsa", "zero"};

  fs::create_directory_symlink(".git", folder / "gitlink");
  fs::create_symlink(".git/config", folder / "gitconfig");
  fs::create_directory_symlink(".", folder / "self");
  ::mkfifo((folder / "fifo").c_str(), 0644);
  tree.not_served = {"gitlink/config", "gitconfig", "fifo"};
  // Fails when the folder's path is too long for a socket address.
  if (make_socket_file(folder / "sock")) tree.not_served.push_back("sock");
  // Creating a device node usually needs root, so failure here is expected and leaves the name
  // out.
  if (::mknod((folder / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) tree.not_served.push_back("null");
  return tree;
}

}  // namespace test_support
