// The rules of a tree's .gitignore files, for leaving ignored paths out of
// the code index. Each file's rules apply to its own folder and below; later
// rules win over earlier ones and a deeper file's rules over a shallower
// one's, "!" re-includes, a trailing "/" limits a rule to folders, a rule
// with a "/" before its end is anchored to its file's folder (otherwise it
// matches a name at any depth), and "**" as a whole element matches any
// number of folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zumi::codesearch {

class IgnoreRules {
 public:
  // Adds the rules of the .gitignore file of the folder `dir_rel` (relative
  // to the root, "" for the root). Files must be added parents first.
  void AddFile(std::string_view dir_rel, std::string_view content);

  // True when `rel` (relative to the root) is ignored.
  bool Ignored(std::string_view rel, bool is_dir) const;

  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::string base;  // the folder of its file, "" or ending in "/"
    std::vector<std::string> elements;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;
  };
  std::vector<Rule> rules_;
};

}  // namespace zumi::codesearch
