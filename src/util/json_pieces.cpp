#include "util/json_pieces.h"

#include <algorithm>
#include <string>

#include "util/json.h"

namespace zumi::util {

bool WriteJsonString(std::string_view s, size_t piece,
                     const std::function<bool(std::string_view)>& write) {
  // A cut before a byte that is not a UTF-8 continuation byte is where the
  // encoder starts a new step anyway (a sequence, valid or not, never goes
  // on past such a byte): the pieces encode as the whole does.
  auto continuation = [&s](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  piece = std::max<size_t>(piece, 1);
  if (!write("\"")) return false;
  std::string out;
  for (size_t start = 0; start < s.size();) {
    size_t end = std::min(s.size(), start + piece);
    while (end < s.size() && end > start && continuation(end)) --end;
    if (end == start) {  // only continuation bytes (broken text): cut after them
      end = std::min(s.size(), start + piece);
      while (end < s.size() && continuation(end)) ++end;
    }
    out.clear();
    AppendJsonString(out, s.substr(start, end - start));
    if (!write(std::string_view(out).substr(1, out.size() - 2))) return false;
    start = end;
  }
  return write("\"");
}

}  // namespace zumi::util
