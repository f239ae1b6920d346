#include "server/client_user.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zumi::server {
namespace {

// An address as the kernel prints it in its socket tables: each 32-bit word
// of the address, as stored, in "%08X".
std::string TableAddress(const unsigned char* bytes, size_t size) {
  std::string out;
  char word[9];
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t w;
    std::memcpy(&w, bytes + i, 4);
    std::snprintf(word, sizeof word, "%08X", w);
    out += word;
  }
  return out;
}

std::string TableEndpoint(const std::string& address, int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port & 0xffff);
  return address + hex;
}

// The owner of the socket whose local end is `local` and remote end
// `remote` in the table at `table_path`; -1 when it is not there.
long OwnerIn(const char* table_path, const std::string& local, const std::string& remote) {
  std::ifstream table(table_path);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits;
    long uid = -1;
    if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (l == local && r == remote) return uid;
  }
  return -1;
}

}  // namespace

bool ClientIsThisUser(const std::string& client_ip, int client_port, int server_port) {
#if defined(__linux__)
  in_addr client{}, server{};
  if (::inet_pton(AF_INET, client_ip.c_str(), &client) != 1) return false;
  ::inet_pton(AF_INET, "127.0.0.1", &server);
  const auto* c = reinterpret_cast<const unsigned char*>(&client);
  const auto* s = reinterpret_cast<const unsigned char*>(&server);
  long owner = OwnerIn("/proc/net/tcp", TableEndpoint(TableAddress(c, 4), client_port),
                       TableEndpoint(TableAddress(s, 4), server_port));
  if (owner < 0) {
    // A client with a dual-stack socket shows in the IPv6 table, its
    // addresses mapped (::ffff:a.b.c.d).
    unsigned char mc[16] = {0}, ms[16] = {0};
    mc[10] = mc[11] = ms[10] = ms[11] = 0xff;
    std::memcpy(mc + 12, c, 4);
    std::memcpy(ms + 12, s, 4);
    owner = OwnerIn("/proc/net/tcp6", TableEndpoint(TableAddress(mc, 16), client_port),
                    TableEndpoint(TableAddress(ms, 16), server_port));
  }
  return owner >= 0 && static_cast<uid_t>(owner) == ::geteuid();
#else
  (void)client_ip;
  (void)client_port;
  (void)server_port;
  return true;
#endif
}

}  // namespace zumi::server
