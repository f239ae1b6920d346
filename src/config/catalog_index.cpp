/*
 * Writes and reads a small text index of the cached catalog file, so providers can be decoded one
 * at a time from their byte ranges. MakeCatalogIndex combines the ranges ParseCatalog reported
 * with the file stamp from StampOf. EncodeCatalogIndex writes the index as length-prefixed text
 * closed by an FNV-1a checksum. DecodeCatalogIndex reads it back and returns nullopt on any
 * malformed byte or checksum mismatch. Nothing here compares the stored stamp with the file.
 */
#include "config/catalog_index.h"

#include <sys/stat.h>

#include <charconv>

namespace zumi::config {
namespace {

constexpr std::string_view kMagic = "zumi catalog index 1\n";
constexpr std::string_view kEnd = "end ";

// Each byte is XORed into the hash, which is then multiplied by the FNV prime.
uint64_t Fnv1a(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void PutNumber(std::string& out, uint64_t n, char after) {
  out += std::to_string(n);
  out += after;
}

// "<length>:<bytes>": any bytes, new lines included.
void PutString(std::string& out, std::string_view s, char after) {
  // For example, "abc" followed by '\n' appends "3:abc\n", and the length prefix lets an id hold
  // spaces or colons.
  PutNumber(out, s.size(), ':');
  out += s;
  out += after;
}

// Reads what the Put functions wrote; every read fails once one has.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : s_(text) {}

  // Needs at least one digit and the exact separator right after it. pos_ moves past the separator
  // even on failure, but ok_ stays false, so later reads return false.
  bool Number(uint64_t& n, char after) {
    if (!ok_) return false;
    auto [end, ec] = std::from_chars(s_.data() + pos_, s_.data() + s_.size(), n);
    const size_t next = static_cast<size_t>(end - s_.data());
    ok_ = ec == std::errc() && next > pos_ && next < s_.size() && s_[next] == after;
    pos_ = next + 1;
    return ok_;
  }
  bool String(std::string& out, char after) {
    uint64_t n = 0;
    if (!Number(n, ':')) return false;
    // n < remaining checks that the n bytes and the separator after them lie inside the text
    // before indexing.
    ok_ = n < s_.size() - pos_ && s_[pos_ + n] == after;
    if (ok_) out.assign(s_.substr(pos_, n));
    pos_ += n + 1;
    return ok_;
  }
  bool Literal(std::string_view word) {
    ok_ = ok_ && s_.substr(pos_, word.size()) == word;
    pos_ += word.size();
    return ok_;
  }
  size_t pos() const { return pos_; }
  bool AtEnd() const { return ok_ && pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

// For example, 100 s and 5 ns give mtime_ns 100000000005. The result is nullopt when stat fails,
// such as for a missing file.
std::optional<CatalogFileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  CatalogFileStamp stamp;
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  return stamp;
}

CatalogIndex MakeCatalogIndex(const CatalogFileStamp& stamp, const ProviderMap& providers,
                              const ProviderRanges& ranges) {
  CatalogIndex index;
  index.stamp = stamp;
  // Null providers and providers with no recorded range are left out. Model ids follow the map's
  // sorted order, not the document's order.
  for (const auto& [id, provider] : providers) {
    auto range = ranges.find(id);
    if (range == ranges.end() || !provider) continue;
    CatalogIndex::Provider& p = index.providers.emplace_back();
    p.id = id;
    p.offset = range->second.first;
    p.length = range->second.second;
    p.model_ids.reserve(provider->models.size());
    for (const auto& [model_id, model] : provider->models) p.model_ids.push_back(model_id);
  }
  return index;
}

std::string EncodeCatalogIndex(const CatalogIndex& index) {
  // The layout is the magic line, then "size mtime inode", then the provider count. Each provider
  // follows as "offset length nmodels <id>" with one "<len>:<model>" line per model, and the text
  // ends with "end <sum>".
  std::string out(kMagic);
  PutNumber(out, index.stamp.size, ' ');
  PutNumber(out, static_cast<uint64_t>(index.stamp.mtime_ns), ' ');
  PutNumber(out, index.stamp.inode, '\n');
  PutNumber(out, index.providers.size(), '\n');
  for (const auto& p : index.providers) {
    PutNumber(out, p.offset, ' ');
    PutNumber(out, p.length, ' ');
    PutNumber(out, p.model_ids.size(), ' ');
    PutString(out, p.id, '\n');
    for (const auto& m : p.model_ids) PutString(out, m, '\n');
  }
  // The checksum covers every byte before "end ".
  const uint64_t sum = Fnv1a(out);
  out += kEnd;
  PutNumber(out, sum, '\n');
  return out;
}

std::optional<CatalogIndex> DecodeCatalogIndex(std::string_view text) {
  Cursor c(text);
  CatalogIndex index;
  uint64_t mtime = 0, count = 0;
  // Reads after a failure do nothing, so only the count guards and the final check need testing.
  c.Literal(kMagic);
  c.Number(index.stamp.size, ' ');
  c.Number(mtime, ' ');
  c.Number(index.stamp.inode, '\n');
  index.stamp.mtime_ns = static_cast<int64_t>(mtime);
  // Every provider takes several bytes, so a count above the text size cannot be real. The guard
  // stops resize from allocating for such a count, and the models count is guarded the same way.
  if (!c.Number(count, '\n') || count > text.size()) return std::nullopt;
  index.providers.resize(count);
  for (auto& p : index.providers) {
    uint64_t models = 0;
    c.Number(p.offset, ' ');
    c.Number(p.length, ' ');
    if (!c.Number(models, ' ') || models > text.size()) return std::nullopt;
    c.String(p.id, '\n');
    p.model_ids.resize(models);
    for (auto& m : p.model_ids) c.String(m, '\n');
  }
  // Remembers where the checksummed bytes end, just before the "end " literal.
  const size_t summed = c.pos();
  uint64_t sum = 0;
  c.Literal(kEnd);
  c.Number(sum, '\n');
  if (!c.AtEnd() || sum != Fnv1a(text.substr(0, summed))) return std::nullopt;
  return index;
}

}  // namespace zumi::config
