// The folders the tools work in: the work directory, captured once, and the
// allowed-directory list that confines the paths a model sends to the file
// tools and to grep.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace zumi::tools {

// The process's current directory; when it cannot be determined, the user's
// home directory; when that is unknown too, ".". Not cleaned.
std::string DetermineWorkDir();

// Resolves the symbolic links of an absolute, clean path as far as the path
// exists: an existing path gives its real location; a path whose tail does
// not exist yet gives the real location of its longest existing part with the
// missing elements appended (so a new file below a linked folder is judged by
// where it would really be created). Fails on a link loop or an unreadable
// folder on the way.
Result<std::string> ResolveLinks(const std::string& clean_abs_path);

class Workspace {
 public:
  // `home` is the user's home directory, "" when unknown. Builds the allowed
  // list from `work_dir` at once.
  Workspace(std::string work_dir, std::string home);

  // Set at construction and never changed, so reading it needs no lock.
  const std::string& WorkDir() const { return work_dir_; }

  // The allowed list, fixed at construction: the work directory cleaned,
  // "/tmp", and the home directory cleaned when it is known and differs from
  // both.
  const std::vector<std::string>& AllowedPrefixes() const { return allowed_prefixes_; }

  // Makes `path` absolute (relative to the work directory) and clean, resolves
  // its links (ResolveLinks; on failure the clean path is kept), and accepts
  // the result when it equals an allowed entry or lies below one (a byte-wise
  // prefix test with a separator on both sides, so "/tmp" never admits
  // "/tmpx") and is not inside the private folder. An existing regular file
  // with more than one hard link is refused too: its other name may lie
  // anywhere. Errors: "path is empty" for an empty or blank path, "path
  // '<path as passed>' is outside allowed directories", "path '<path as
  // passed>' has <n> hard links; a file with other names is refused".
  Result<std::string> SafePath(const std::string& path) const;

  // The program's own folder, home + "/.zumi" ("" when the home is unknown):
  // API keys, every conversation, the server's token. No tool but bash
  // reaches into it, whatever the allowed list says.
  std::string PrivateDir() const;

  // Whether absolute `path`, once its links are resolved, is the private
  // folder (its links resolved too) or lies below it.
  bool IsPrivate(const std::string& path) const;

 private:
  const std::string work_dir_;
  const std::string home_;
  const std::vector<std::string> allowed_prefixes_;
};

}  // namespace zumi::tools
