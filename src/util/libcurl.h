#pragma once

// libcurl is opened on first use rather than at process start: loading it
// and the libraries it pulls in (TLS, Kerberos, LDAP, ...) costs more than
// everything else a short command does. This file defines the libcurl entry
// points the program uses; each one opens the library once and forwards.
// When the library cannot be opened, constructors return null, result
// codes report CURLE_FAILED_INIT and friends, and LibcurlError says why.

#include <string>

#include "util/error.h"

namespace zumi::util {

// Opens libcurl now if it is not open yet. No error when it is usable;
// otherwise why not (LibcurlError's text).
Error LoadLibcurl();

// Starts opening libcurl on a background thread, for a caller that knows it
// will make a request soon; the first real call waits for it to finish.
void PreloadLibcurl();

// Why libcurl could not be opened; empty while it is usable or untried.
std::string LibcurlError();

}  // namespace zumi::util
