// What a command started for the model may touch: the folders it may write,
// the paths it may not even read, and whether it may use the network. The
// same policy confines the file tools (tools/file_tools.h) and the commands
// (sandbox/confinement.h).
#pragma once

#include <string>
#include <vector>

namespace zumi::sandbox {

// The "sandbox" member of providers.json. Paths may start with "~/" (the
// user's home); a relative path is taken relative to the work folder.
struct Settings {
  std::vector<std::string> writable;  // "writable": folders writable besides the defaults
  std::vector<std::string> hidden;    // "hidden": paths hidden besides the defaults
  bool network = false;               // "network"
};

// Absolute, clean paths. A hidden path is neither readable nor writable,
// even when it lies below a writable folder.
struct Policy {
  std::vector<std::string> writable;
  std::vector<std::string> hidden;
  bool network = false;
  // Where the kernel cannot confine a command, a run whose user approves
  // each command runs them unconfined; the file tools keep the rules.
  bool commands_unconfined = false;
};

// The folders below a home that hold credentials: ~/.ssh, ~/.gnupg, ~/.aws,
// ~/.azure, ~/.config/gcloud, ~/.kube, ~/.docker, ~/.netrc,
// ~/.git-credentials and a few more, as absolute paths under `home`.
std::vector<std::string> SecretPaths(const std::string& home);

// The policy of a run in `work_dir`: writable are the work folder, the
// system temp folder (/tmp, and $TMPDIR when it names another absolute
// folder) and the configured folders; hidden are zumi's home (home/.zumi,
// and `zumi_home` when it is another folder), SecretPaths(home) and the
// configured paths; the network as configured. `home` (the user's) may be
// "": nothing below a home is then hidden by default.
Policy DefaultPolicy(const std::string& work_dir, const std::string& home,
                     const std::string& zumi_home, const Settings& settings);

// An absolute path with its links resolved as far as it exists (a missing
// tail is appended to the real location of the part that exists).
std::string RealLocation(const std::string& abs_path);

// Whether `path` equals `folder` or lies below it (plain path text).
bool SameOrBelow(const std::string& path, const std::string& folder);

// Whether absolute `path` is a hidden path or lies below one, as written or
// at its real location.
bool Hides(const Policy& policy, const std::string& path);

// Whether absolute `path` may be written: its real location lies below a
// writable folder's real location, and it is not hidden.
bool AllowsWrite(const Policy& policy, const std::string& path);

// One line for a model whose confined command failed: where it may write,
// whether the network is off, that secret folders are unreadable.
std::string LimitsNote(const Policy& policy);

// "<path> is outside the folders this run may write (<folders>)".
std::string WriteRefusal(const Policy& policy, const std::string& path);

// "<path> is hidden from this run (zumi's home and secret folders are)".
std::string HiddenRefusal(const std::string& path);

}  // namespace zumi::sandbox
