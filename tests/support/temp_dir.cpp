/*
 * Creates a uniquely named folder under a parent with mkdtemp and offers helpers to write and read
 * files by name inside it. On destruction it gives the owner full rights on every folder again,
 * then removes the whole tree, ignoring errors.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zumi::testing {

TempDir::TempDir(const std::string& parent) {
  std::string tmpl = parent + "/zumi-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place; on failure the test is marked failed but construction
  // goes on.
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make every folder writable again so that tests of unreadable folders clean up.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped, so folders outside the tree keep their permissions.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::WriteFile(const std::string& name, const std::string& content) const {
  std::filesystem::path p = Join(name);
  std::filesystem::create_directories(p.parent_path());
  // Binary and truncating, so the file holds exactly `content` afterwards.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string TempDir::ReadFile(const std::string& name) const {
  std::ifstream in(Join(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zumi::testing
