/*
 * Builds the models listing for one provider or for every catalog provider, either as aligned text
 * tables or as a single JSON array. ListModels picks the providers. For each one, WriteTable or
 * JsonRows walks ModelOrder, formats the id, name, context and prices, and marks the default model
 * chosen by app::DefaultModelOf. Table cells are measured in terminal columns before padding, so
 * names with multi-byte characters still line up.
 */
#include "cli/models_subcommand.h"

#include <algorithm>
#include <vector>

#include "app/defaults.h"
#include "app/model_choice.h"
#include "cli/command_line.h"
#include "cli/keys_subcommand.h"
#include "cli/terminal.h"
#include "config/listing.h"
#include "util/json.h"

namespace zumi::cli {
namespace {

// The provider's model ids in the catalog's order.
std::vector<std::string> ModelOrder(const config::CatalogProvider& provider) {
  // model_order is used only when it has exactly one entry per model; otherwise the ids come in
  // provider.models' own iteration order.
  if (provider.model_order.size() == provider.models.size()) return provider.model_order;
  std::vector<std::string> ids;
  for (const auto& [id, model] : provider.models) ids.push_back(id);
  return ids;
}

// "1234567" as "1.234.567".
std::string Grouped(int64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A dot goes before each digit whose count of remaining digits, itself included, is a multiple
    // of three. For 1234567 (7 digits), dots fall before i=1 (6 left) and i=4 (3 left), giving
    // 1.234.567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

// A price as the table shows it: a number with a decimal comma, "—" for none.
std::string Price(const util::Json& value) {
  if (value.is_null()) return "—";
  std::string text = config::CostText(value);
  // Only numbers get the decimal comma; other values keep CostText's text as is.
  if (value.is_number()) std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

std::string Padded(const std::string& text, size_t columns) {
  const size_t used = Columns(text);
  // Text that is already as wide as the column, or wider, is left whole and pushes the next column
  // to the right.
  return used >= columns ? text : text + std::string(columns - used, ' ');
}

int64_t ContextOf(const config::CatalogModel& model) {
  // 0 when the catalog gives no limit; the table shows this as "—" and JSON as 0.
  return model.limit ? model.limit->context : 0;
}

void WriteTable(const std::string& id, const config::CatalogProvider& provider, std::ostream& out) {
  out << "  " << id;
  if (!provider.name.empty()) out << " · " << provider.name;
  out << "\n";
  const std::vector<std::string> order = ModelOrder(provider);
  if (order.empty()) {
    out << "    (sin modelos)\n";
    return;
  }
  const std::string chosen = app::DefaultModelOf(provider, app::kDefaultModel);
  struct Row {
    std::string id, name, context, prices;
  };
  std::vector<Row> rows;
  // Widths of the id, name and context columns; prices are the last column and need no padding.
  size_t widths[3] = {0, 0, 0};
  for (const auto& model_id : order) {
    const config::CatalogModel& m = provider.models.at(model_id);
    Row row{model_id, m.name.empty() ? "—" : m.name, ContextOf(m) > 0 ? Grouped(ContextOf(m)) : "—",
            "—"};
    if (m.cost) row.prices = Price(m.cost->input) + " / " + Price(m.cost->output);
    // The marker is added before the widths are measured, so the name column makes room for it.
    if (model_id == chosen) row.name += " (por defecto)";
    widths[0] = std::max(widths[0], Columns(row.id));
    widths[1] = std::max(widths[1], Columns(row.name));
    widths[2] = std::max(widths[2], Columns(row.context));
    rows.push_back(std::move(row));
  }
  for (const auto& row : rows) {
    // Each padded column is followed by a two-space gap.
    out << "    " << Padded(row.id, widths[0] + 2) << Padded(row.name, widths[1] + 2)
        << Padded(row.context, widths[2] + 2) << row.prices << "\n";
  }
}

util::OrderedJson JsonRows(const std::string& id, const config::CatalogProvider& provider) {
  util::OrderedJson rows = util::OrderedJson::array();
  const std::string chosen = app::DefaultModelOf(provider, app::kDefaultModel);
  for (const auto& model_id : ModelOrder(provider)) {
    const config::CatalogModel& m = provider.models.at(model_id);
    util::OrderedJson row = util::OrderedJson::object();
    row["provider"] = id;
    row["id"] = model_id;
    row["name"] = m.name;
    row["context"] = ContextOf(m);
    // Costs are written as the catalog's JSON values, or null when the model has no cost entry.
    row["input_cost"] = m.cost ? util::OrderedJson(m.cost->input) : util::OrderedJson(nullptr);
    row["output_cost"] = m.cost ? util::OrderedJson(m.cost->output) : util::OrderedJson(nullptr);
    row["tool_call"] = m.tool_call;
    row["default"] = model_id == chosen;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

int ListModels(const config::Catalog& catalog, const std::string& provider, bool json,
               std::ostream& out, std::ostream& err) {
  // Pairs of provider id and catalog entry, in the order they will be printed.
  std::vector<std::pair<std::string, std::shared_ptr<const config::CatalogProvider>>> listed;
  if (!provider.empty()) {
    auto found = catalog.FindProvider(provider);
    if (!found) {
      err << UnknownProviderText(catalog, provider) << "\n";
      // An unknown provider name counts as a usage error, not a failure.
      return kExitUsage;
    }
    listed.emplace_back(provider, found);
  } else {
    for (const auto& [id, p] : catalog.raw()) {
      // Null entries in the raw catalog are skipped.
      if (p) listed.emplace_back(id, p);
    }
  }
  if (json) {
    util::OrderedJson all = util::OrderedJson::array();
    for (const auto& [id, p] : listed) {
      // The rows of all providers go into one flat array, not one array per provider.
      for (auto& row : JsonRows(id, *p)) all.push_back(std::move(row));
    }
    out << util::EncodeJson(all) << "\n";
    return 0;
  }
  out << "  Contexto en tokens; precios en US$ por millón de tokens (entrada / salida)\n";
  for (const auto& [id, p] : listed) {
    // Puts a blank line before each provider's table, including the first, separating it from the
    // header line.
    out << "\n";
    WriteTable(id, *p, out);
  }
  return 0;
}

}  // namespace zumi::cli
