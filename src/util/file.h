// Whole-file reads and writes with error texts in the system's form:
// "<op> <path>: <reason>", the reason being the operating system's text in
// lower case ("open /x: no such file or directory").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "util/error.h"

namespace zumi::util {

// The operating system's text for `err` with its first letter lowered.
std::string ErrnoText(int err);

// "<op> <path>: <ErrnoText(err)>", of kind kNotFound for a missing path
// (ENOENT, ENOTDIR) and kIO otherwise.
Error PathError(const std::string& op, const std::string& path, int err);

Result<std::string> ReadFile(const std::string& path);

// Writes `data` over `path`: a new file is created with `mode` (less the
// umask), an existing file is truncated and keeps its permissions.
Error WriteFile(const std::string& path, const std::string& data, mode_t mode);

// Writes a temporary file beside `path` (".<name>.tmp-<hex>", created 0600)
// and renames it over `path`, so that a crash never leaves a half-written
// file; returns only once the file and the rename are on the disk, so a full
// disk is an error, never a silent loss. A new file gets `mode` (less the
// umask); an existing file's permissions are kept.
Error WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode);

// Like WriteFileAtomic, but the file ends up readable and writable by its
// owner only (0600), whatever mode an existing file had: for secrets.
Error WritePrivateFileAtomic(const std::string& path, const std::string& data);

// Removes the temporary files that replacements of `path` left behind when
// their process was killed mid-write, those last changed more than
// `min_age` ago (a younger one may belong to a replacement under way).
void RemoveStaleReplacements(const std::string& path, std::chrono::seconds min_age);

// Creates `path` and every missing parent with `mode`; an existing folder is
// fine.
Error MkdirAll(const std::string& path, mode_t mode);

// The user's home directory: $HOME, else the user database entry; "" when
// neither gives one.
std::string UserHomeDir();

}  // namespace zumi::util
