// Which user a client of the server runs as. The server listens on
// 127.0.0.1 only, so every client is a process of this machine, and the
// kernel's socket table names the user who owns the client's socket, as an
// identd would read it. A one-time link code must only be exchanged by the
// user's own browser: another local user may see the code on the opener's
// command line and race the browser for it.
#pragma once

#include <string>

namespace zumi::server {

// Whether the client socket `client_ip`:`client_port`, connected to this
// server at 127.0.0.1:`server_port`, belongs to this process's effective
// user. On Linux it is looked up in /proc/net/tcp and /proc/net/tcp6; a
// socket not found there (closed meanwhile) or a table that cannot be read
// counts as another user's. Systems without such a table cannot tell, and
// every client counts as this user's there.
bool ClientIsThisUser(const std::string& client_ip, int client_port, int server_port);

}  // namespace zumi::server
