/*
 * Parses .gitignore text into Rule records and tells whether a relative path is ignored. AddFile
 * drops comments, blank lines and unescaped trailing spaces, and stores each pattern with its
 * file's folder as base, flags for "!", a trailing "/" and anchoring, and the pattern split on
 * "/". Ignored checks rules newest first and the first match decides, so with files added parents
 * first later and deeper rules win; a path no rule matches is kept.
 */
#include "codesearch/ignore_rules.h"

#include <fnmatch.h>

namespace zumi::codesearch {
namespace {

std::vector<std::string> SplitElements(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find('/', pos);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Pattern elements against path elements; "**" takes any number of them.
bool MatchElements(const std::vector<std::string>& pattern, size_t pi,
                   const std::vector<std::string_view>& path, size_t ti) {
  if (pi == pattern.size()) return ti == path.size();
  if (pattern[pi] == "**") {
    for (size_t k = ti; k <= path.size(); ++k) {
      if (MatchElements(pattern, pi + 1, path, k)) return true;
    }
    return false;
  }
  if (ti == path.size()) return false;
  const std::string name(path[ti]);
  return ::fnmatch(pattern[pi].c_str(), name.c_str(), 0) == 0 &&
         MatchElements(pattern, pi + 1, path, ti + 1);
}

}  // namespace

void IgnoreRules::AddFile(std::string_view dir_rel, std::string_view content) {
  std::string base(dir_rel);
  if (!base.empty() && base.back() != '/') base += '/';
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    pos = end + 1;
    // CRLF files: the carriage return goes before anything else is checked.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing blanks go unless escaped.
    while (!line.empty() && line.back() == ' ' &&
           !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line[0] == '#') continue;
    Rule rule;
    rule.base = base;
    if (line[0] == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    } else if (line[0] == '\\') {
      line.remove_prefix(1);  // "\#", "\!": the character itself
    }
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    // A line that was only "/" or "!" leaves nothing and makes no rule.
    if (line.empty()) continue;
    // Checked before the leading slash goes, so "/foo" is anchored and "foo" is not; the trailing
    // slash is already gone, so "foo/" stays unanchored.
    rule.anchored = line.find('/') != std::string_view::npos;
    if (line[0] == '/') line.remove_prefix(1);
    rule.elements = SplitElements(line);
    rules_.push_back(std::move(rule));
  }
}

bool IgnoreRules::Ignored(std::string_view rel, bool is_dir) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& r = *it;
    if (r.dir_only && !is_dir) continue;
    // A rule applies only strictly below its base: rules from "src/.gitignore" see "src/a" but not
    // "src" itself.
    if (rel.size() <= r.base.size() || rel.substr(0, r.base.size()) != r.base) continue;
    const std::string_view below = rel.substr(r.base.size());
    bool match;
    if (r.anchored) {
      std::vector<std::string_view> path;
      size_t pos = 0;
      while (pos <= below.size()) {
        size_t end = below.find('/', pos);
        if (end == std::string_view::npos) end = below.size();
        path.push_back(below.substr(pos, end - pos));
        pos = end + 1;
      }
      match = MatchElements(r.elements, 0, path, 0);
    } else {
      // Unanchored patterns contain no "/", so they hold one element, matched against the last
      // name: "build" from "src/.gitignore" ignores "src/lib/build".
      const size_t slash = below.rfind('/');
      const std::string name(slash == std::string_view::npos ? below : below.substr(slash + 1));
      match = ::fnmatch(r.elements[0].c_str(), name.c_str(), 0) == 0;
    }
    if (match) return !r.negated;
  }
  return false;
}

}  // namespace zumi::codesearch
