/*
 * Builds the sandbox policy and answers path questions against it. DefaultPolicy assembles the
 * writable and hidden lists from defaults and settings, using Absolute to expand paths and
 * AddUnique to drop empty and repeated entries. RealLocation, SameOrBelow, Hides and AllowsWrite
 * compare resolved locations, and the last three functions format messages from the policy.
 */
#include "sandbox/policy.h"

#include <cstdlib>

#include "util/path.h"
#include "util/strings.h"

namespace zumi::sandbox {
namespace {

// Relative to the home; credentials of the usual tools.
const char* const kSecretNames[] = {
    ".ssh",   ".gnupg",  ".aws",       ".azure",           ".config/gcloud",
    ".kube",  ".docker", ".netrc",     ".git-credentials", ".pgpass",
    ".npmrc", ".pypirc", ".config/gh", ".password-store",  ".local/share/keyrings",
};

std::string Absolute(const std::string& path, const std::string& work_dir,
                     const std::string& home) {
  // With an empty home, "~" and "~/x" give "", which AddUnique drops, so such a setting adds
  // nothing; "build" with work folder "/w" becomes "/w/build".
  if (path == "~") return home.empty() ? "" : util::CleanPath(home);
  if (path.rfind("~/", 0) == 0) return home.empty() ? "" : util::JoinPath(home, path.substr(2));
  if (util::IsAbsPath(path)) return util::CleanPath(path);
  return util::JoinPath(work_dir, path);
}

void AddUnique(std::vector<std::string>& list, std::string path) {
  // Entries are compared as text, so two spellings of one folder both stay; the order is
  // first-come.
  if (path.empty()) return;
  for (const auto& p : list) {
    if (p == path) return;
  }
  list.push_back(std::move(path));
}

}  // namespace

std::vector<std::string> SecretPaths(const std::string& home) {
  std::vector<std::string> out;
  // Without a home there are no secret paths, and callers hide nothing by default.
  if (home.empty()) return out;
  for (const char* name : kSecretNames) out.push_back(util::JoinPath(home, name));
  return out;
}

Policy DefaultPolicy(const std::string& work_dir, const std::string& home,
                     const std::string& zumi_home, const Settings& settings) {
  Policy policy;
  const std::string work = util::CleanPath(work_dir);
  AddUnique(policy.writable, work);
  AddUnique(policy.writable, "/tmp");
  // TMPDIR counts only when it is set and absolute; when it equals /tmp, AddUnique drops the
  // repeat.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && util::IsAbsPath(tmp)) {
    AddUnique(policy.writable, util::CleanPath(tmp));
  }
  for (const auto& p : settings.writable) AddUnique(policy.writable, Absolute(p, work, home));
  if (!home.empty()) AddUnique(policy.hidden, util::JoinPath(home, ".zumi"));
  // A relative zumi_home is ignored; home/.zumi is hidden whenever the home is known.
  if (util::IsAbsPath(zumi_home)) AddUnique(policy.hidden, util::CleanPath(zumi_home));
  for (auto& p : SecretPaths(home)) AddUnique(policy.hidden, std::move(p));
  for (const auto& p : settings.hidden) AddUnique(policy.hidden, Absolute(p, work, home));
  policy.network = settings.network;
  return policy;
}

std::string RealLocation(const std::string& abs_path) {
  if (char* real = ::realpath(abs_path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  // realpath failed, so the last name is peeled off and the parent is resolved recursively: for
  // /a/link/new/f with new missing, link is resolved and "new/f" is appended. The recursion stops
  // at "/" or at a relative path.
  std::string clean = util::CleanPath(abs_path);
  if (clean == "/" || !util::IsAbsPath(clean)) return clean;
  return util::JoinPath(RealLocation(util::DirName(clean)), util::BaseName(clean));
}

bool SameOrBelow(const std::string& path, const std::string& folder) {
  // "/" needs its own case because folder plus "/" would be "//"; every absolute path lies below
  // it.
  if (folder == "/") return !path.empty() && path[0] == '/';
  // The '/' check keeps "/work2" from counting as below "/work".
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

bool Hides(const Policy& policy, const std::string& path) {
  const std::string clean = util::CleanPath(path);
  const std::string real = RealLocation(clean);
  for (const auto& hidden : policy.hidden) {
    // Checking both the written and the real form catches a link into a hidden folder and a hidden
    // path that is named through links.
    if (SameOrBelow(clean, hidden) || SameOrBelow(real, RealLocation(hidden))) return true;
  }
  return false;
}

bool AllowsWrite(const Policy& policy, const std::string& path) {
  // A hidden path is refused even when it lies below a writable folder.
  if (Hides(policy, path)) return false;
  const std::string real = RealLocation(util::CleanPath(path));
  for (const auto& folder : policy.writable) {
    // Both sides are real locations, so a link under a writable folder that points outside all of
    // them is refused.
    if (SameOrBelow(real, RealLocation(folder))) return true;
  }
  return false;
}

std::string LimitsNote(const Policy& policy) {
  std::string note =
      "Sandbox: this command may write only under " + util::Join(policy.writable, ", ") + "; ";
  note += policy.network ? "the network is on" : "the network is off";
  note += "; zumi's home and secret folders (~/.ssh, ~/.aws, …) are unreadable.";
  return note;
}

std::string WriteRefusal(const Policy& policy, const std::string& path) {
  return path + " is outside the folders this run may write (" + util::Join(policy.writable, ", ") +
         ")";
}

std::string HiddenRefusal(const std::string& path) {
  return path + " is hidden from this run (zumi's home and secret folders are)";
}

}  // namespace zumi::sandbox
