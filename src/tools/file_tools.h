// read, write and edit: whole files in memory, treated as bytes, every path
// confined by Workspace::SafePath, and with a sandbox policy by it too: no
// hidden path is read or written ("<tool>: <path> is hidden from this run
// …"), and write and edit write only below its writable folders
// ("<tool>: <path> is outside the folders this run may write (…)").
#pragma once

#include <string>

#include "sandbox/policy.h"
#include "tools/workspace.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::tools {

// filePath (required), offset and limit (numbers, 1-based line selection).
// "File: <accepted path> (<lines> lines, showing <n>)\n\n" and the selected
// lines joined with "\n", cut at 50000 bytes with "\n... (truncated at 50000 chars)".
Result<std::string> ReadHandler(const Workspace& ws, const util::Json& args,
                                const sandbox::Policy* sandbox = nullptr);

// filePath, content (required). Creates missing folders (0755); a new file
// gets 0644, an existing one keeps its mode.
// "Successfully wrote <bytes> bytes to <accepted path>".
Result<std::string> WriteHandler(const Workspace& ws, const util::Json& args,
                                 const sandbox::Policy* sandbox = nullptr);

// filePath, oldString, newString (required), replaceAll (true only for JSON
// true). "Applied <n> edit(s) to <accepted path>"; never creates a file.
Result<std::string> EditHandler(const Workspace& ws, const util::Json& args,
                                const sandbox::Policy* sandbox = nullptr);

// Reads a whole file into `out` (reusing its storage). Opens without blocking
// on a FIFO and reads until end of file, whatever size the file claims.
// Errors read "open <path>: <reason>" or "read <path>: <reason>".
Error ReadWholeFile(const std::string& path, std::string& out);

}  // namespace zumi::tools
