/*
 * Resolves a requested model and provider against the catalog and, when a name is unknown, builds
 * the error's "Close names" hint. CloseNames scores candidates with case-insensitive edit
 * distances, measured over whole names and over the best-matching part of the longer name. It adds
 * a containment test on folded names, keeps candidates within fixed thresholds and ranks them.
 * ChooseModel falls back to DefaultModelOf when only a provider is named.
 */
#include "app/model_choice.h"

#include <algorithm>
#include <set>

#include "util/strings.h"

namespace zumi::app {

// Levenshtein distance kept in a single row: `diagonal` holds the previous row's value at j - 1
// before that cell is overwritten. For "kitten" and "sitting" it returns 3.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

size_t InfixDistance(const std::string& a, const std::string& b) {
  // Edit distance where the row of `b` starts at zero everywhere (any start
  // in `b` is free) and the best end is taken (any end is free).
  std::vector<size_t> row(b.size() + 1, 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  // Taking the minimum over the last row lets the match end anywhere in `b`; row[0] equals
  // a.size(), which means deleting all of `a`. InfixDistance("flsh", "model-flash") is 1.
  return *std::min_element(row.begin(), row.end());
}

namespace {

// Lower-case letters and digits only: "GPT-4o" and "gpt4o" compare equal.
std::string Folded(const std::string& s) {
  std::string out;
  for (char c : util::ToLowerAscii(s)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::string Suggestions(const std::string& wanted, const std::vector<std::string>& candidates) {
  const auto close = CloseNames(wanted, candidates);
  if (close.empty()) return "";
  return " Close names: " + util::Join(close, ", ") + ".";
}

std::vector<std::string> ProviderIDs(const config::Catalog& catalog) {
  std::vector<std::string> ids;
  for (const auto& [id, provider] : catalog.raw()) {
    if (provider) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> ModelIDs(const config::Catalog& catalog) {
  std::set<std::string> ids;
  for (const auto& [id, provider] : catalog.raw()) {
    if (!provider) continue;
    for (const auto& [model_id, model] : provider->models) ids.insert(model_id);
  }
  return {ids.begin(), ids.end()};
}

}  // namespace

std::vector<std::string> CloseNames(const std::string& wanted,
                                    const std::vector<std::string>& candidates, size_t limit) {
  const std::string w = util::ToLowerAscii(wanted);
  const std::string wf = Folded(wanted);
  struct Scored {
    bool contains;
    size_t distance;  // the smaller of the whole and the part distance
    size_t whole;     // the whole names' distance
    std::string name;
  };
  std::vector<Scored> scored;
  for (const auto& name : candidates) {
    const std::string n = util::ToLowerAscii(name);
    const std::string nf = Folded(name);
    // Both folded names must be non-empty, so a name made only of punctuation never counts as
    // containing or contained.
    const bool contains = !wf.empty() && !nf.empty() &&
                          (nf.find(wf) != std::string::npos || wf.find(nf) != std::string::npos);
    const size_t whole = EditDistance(w, n);
    // A mistyped part of a longer name ("deepsek-v4" for
    // "deepseek-v4-flash-free"), or a longer name typed for a shorter one.
    const bool wanted_shorter = w.size() <= n.size();
    const size_t part = wanted_shorter ? InfixDistance(w, n) : InfixDistance(n, w);
    const size_t shorter = std::min(w.size(), n.size());
    // Close enough: the whole within a third of the longer name's length, or
    // a part within one edit in four characters of the shorter name.
    if (contains || whole * 3 <= std::max(w.size(), n.size()) || part * 4 <= shorter) {
      scored.push_back({contains, std::min(whole, part), whole, name});
    }
  }
  // Containing names rank first, then by the smaller distance, then by the whole distance, then
  // alphabetically, so equal scores come out in a fixed order.
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.contains != b.contains) return a.contains;
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.whole != b.whole) return a.whole < b.whole;
    return a.name < b.name;
  });
  std::vector<std::string> out;
  for (const auto& s : scored) {
    // A limit of 0 yields no names.
    if (out.size() == limit) break;
    out.push_back(s.name);
  }
  return out;
}

std::string DefaultModelOf(const config::CatalogProvider& provider, const std::string& configured) {
  // The configured model wins only when this provider offers it. Otherwise the first tool-calling
  // model in order is chosen, else the first model of all, else "" for a provider with no models.
  if (provider.models.count(configured) > 0) return configured;
  std::vector<std::string> order = provider.model_order;
  // Records assembled by hand may lack the order: their ids then stand in.
  if (order.size() != provider.models.size()) {
    order.clear();
    for (const auto& [id, model] : provider.models) order.push_back(id);
  }
  for (const auto& id : order) {
    if (auto m = provider.models.find(id); m != provider.models.end() && m->second.tool_call) {
      return id;
    }
  }
  return order.empty() ? "" : order.front();
}

Result<session::ModelRef> ChooseModel(const config::Catalog& catalog, const std::string& model,
                                      const std::string& provider,
                                      const std::string& default_model) {
  using R = Result<session::ModelRef>;
  std::string model_id = model.empty() ? default_model : model;
  if (!provider.empty()) {
    auto found = catalog.FindProvider(provider);
    if (!found) {
      return R::Fail(Error(ErrorKind::kNotFound, "Unknown provider \"" + provider + "\"." +
                                                     Suggestions(provider, ProviderIDs(catalog))));
    }
    // With a provider named but no model, default_model is only a preference: DefaultModelOf
    // replaces it with a model the provider offers.
    if (model.empty()) {
      model_id = DefaultModelOf(*found, default_model);
      if (model_id.empty()) {
        return R::Fail(
            Error(ErrorKind::kNotFound, "Provider \"" + provider + "\" offers no models."));
      }
    }
    if (found->models.count(model_id) == 0) {
      std::vector<std::string> offered;
      // Suggestions come only from this provider's models, not from the whole catalog.
      for (const auto& [id, m] : found->models) offered.push_back(id);
      return R::Fail(Error(ErrorKind::kNotFound, "Provider \"" + provider + "\" has no model \"" +
                                                     model_id + "\"." +
                                                     Suggestions(model_id, offered)));
    }
    return {session::ModelRef{model_id, provider, ""}, {}};
  }
  // Without a provider, the model only has to be offered by some provider; the returned ref
  // carries an empty provider.
  if (!catalog.ProviderOffering(model_id).empty()) return {session::ModelRef{model_id, "", ""}, {}};
  return R::Fail(Error(ErrorKind::kNotFound, "Unknown model \"" + model_id + "\"." +
                                                 Suggestions(model_id, ModelIDs(catalog))));
}

}  // namespace zumi::app
