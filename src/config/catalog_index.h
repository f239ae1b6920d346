// The compact form of the cached catalog, kept beside cache/catalog.json as
// cache/catalog.index: which providers the document holds, where each one's
// value lies in the file, and which model ids each offers. With it a run
// decodes only the provider it uses instead of the whole 1.5 MB document.
//
// It belongs to one version of catalog.json, named by the file's size,
// modification time and inode: any other version makes it stale. It is made
// from a whole, successful decode of the document, so a range it names always
// decodes as long as the file is the same; a damaged index (a bad check sum,
// a cut file) is ignored and made anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/catalog.h"

namespace zumi::config {

// Which version of catalog.json an index belongs to.
struct CatalogFileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;

  bool operator==(const CatalogFileStamp&) const = default;
};

// The stamp of the file at `path`; none when it cannot be examined.
std::optional<CatalogFileStamp> StampOf(const std::string& path);

struct CatalogIndex {
  struct Provider {
    std::string id;
    uint64_t offset = 0;  // the provider's value in catalog.json
    uint64_t length = 0;
    std::vector<std::string> model_ids;  // in id order
  };
  CatalogFileStamp stamp;
  std::vector<Provider> providers;  // in id order, as the decoded catalog holds them
};

// The index of a decoded document: `providers` as ParseCatalog gave them and
// the `ranges` it reported.
CatalogIndex MakeCatalogIndex(const CatalogFileStamp& stamp, const ProviderMap& providers,
                              const ProviderRanges& ranges);

std::string EncodeCatalogIndex(const CatalogIndex& index);
// None for anything but a whole, undamaged encoding.
std::optional<CatalogIndex> DecodeCatalogIndex(std::string_view text);

}  // namespace zumi::config
