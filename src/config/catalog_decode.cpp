// Decoding of the catalog document straight into its records. The public
// catalog is about 1.5 MB and is read at every start, so it is decoded in one
// pass without building a generic tree first.
#include <string_view>

#include "config/catalog.h"
#include "util/json_reader.h"

namespace zumi::config {
namespace {

using util::JsonReader;
using Kind = JsonReader::Kind;
using namespace std::string_view_literals;

// Keeps one JsonReader over the whole text and walks it once, writing straight into the records.
// provider_ and model_ point at the ids being read, so every error text can name its place. Each
// reading method returns false once the reader has failed, and every caller stops at the first
// false.
class CatalogDecoder {
 public:
  explicit CatalogDecoder(std::string_view text) : r_(text) {}

  // Null at top level gives an empty map, and an object gives one entry per provider member. A
  // later member with the same id replaces the earlier record. A null member removes whatever an
  // earlier member of that id left, its range included, so {"a":{…},"a":null} yields no "a".
  // Content after the value fails the whole document through ExpectEnd.
  Result<ProviderMap> Run(ProviderRanges* ranges) {
    ProviderMap out;
    const Kind kind = r_.Peek();
    if (kind == Kind::kNull) {
      r_.ReadNull();
    } else if (kind == Kind::kObject) {
      r_.BeginObject();
      JsonReader::Seq seq;
      std::string id;
      while (r_.NextKey(seq, id)) {
        const Kind k = r_.Peek();
        if (k == Kind::kNull) {
          r_.ReadNull();
          out.erase(id);
          if (ranges != nullptr) ranges->erase(id);
          continue;
        }
        auto provider = std::make_shared<CatalogProvider>();
        provider_ = &id;
        // The start is taken after Peek and before the value is consumed, so (start, length)
        // frames just this provider's value. For example, start 120 and an end offset of 3520
        // record {120, 3400}, which ParseCatalogProvider can decode on its own later.
        const size_t start = r_.offset();
        // On failure the loop stops with the reader already failed, and the partial map is dropped
        // by the ok() check below.
        if (!Provider(k, *provider)) break;
        provider_ = nullptr;
        if (ranges != nullptr) (*ranges)[id] = {start, r_.offset() - start};
        out[id] = std::move(provider);
      }
    } else if (kind != Kind::kInvalid) {
      r_.Fail(std::string("the catalog must be an object, not ") + util::JsonKindName(kind));
    }
    r_.ExpectEnd();
    if (!r_.ok()) return Result<ProviderMap>::Fail(r_.error());
    return {std::move(out), {}};
  }

  // Decodes a slice that must hold exactly one provider value. Anything after it fails through
  // ExpectEnd, and a value that is not an object fails in Provider.
  Result<std::shared_ptr<const CatalogProvider>> RunProvider(const std::string& id) {
    using R = Result<std::shared_ptr<const CatalogProvider>>;
    auto provider = std::make_shared<CatalogProvider>();
    provider_ = &id;
    if (Provider(r_.Peek(), *provider)) r_.ExpectEnd();
    if (!r_.ok()) return R::Fail(r_.error());
    return {std::move(provider), {}};
  }

 private:
  // "provider \"p\", model \"m\": " for the value being read.
  std::string Where() const {
    // Builds, for example, `provider "openai", model "gpt-4o": `. With neither pointer set it
    // returns "", so errors outside any provider carry no prefix.
    std::string where;
    if (provider_ != nullptr) where += "provider \"" + *provider_ + "\"";
    if (model_ != nullptr) where += ", model \"" + *model_ + "\"";
    if (!where.empty()) where += ": ";
    return where;
  }

  // An invalid kind means the reader already holds a syntax error, so no kind error is added over
  // it. Otherwise the text names the place, the member, the wanted kind and the kind found.
  bool WrongKind(std::string_view member, const char* want, Kind got) {
    if (got == Kind::kInvalid) return false;  // the reader has the syntax error
    return r_.Fail(Where() + "\"" + std::string(member) + "\" must be " + want + ", not " +
                   util::JsonKindName(got));
  }

  // Each of these reads the next value into `out`; null leaves `out` as it is.
  bool Str(std::string& out, std::string_view member) {
    // A null leaves `out` unchanged, so the field keeps its default or the value an earlier
    // duplicate member set.
    const Kind k = r_.Peek();
    if (k == Kind::kString) return r_.ReadString(out);
    if (k == Kind::kNull) return r_.ReadNull();
    return WrongKind(member, "a string", k);
  }

  bool Bool(bool& out, std::string_view member) {
    const Kind k = r_.Peek();
    if (k == Kind::kBool) return r_.ReadBool(out);
    if (k == Kind::kNull) return r_.ReadNull();
    return WrongKind(member, "a boolean", k);
  }

  // `present` is set when a number was read.
  bool Int(int64_t& out, std::string_view member, bool* present = nullptr) {
    // A number is taken only when the reader marks it integral and it fits int64. A value such as
    // 1.5, or one beyond int64, fails with the number's own text in the message. Null neither
    // writes `out` nor sets `present`.
    const Kind k = r_.Peek();
    if (k == Kind::kNull) return r_.ReadNull();
    if (k != Kind::kNumber) return WrongKind(member, "an integer", k);
    std::string_view text;
    bool integral = false;
    if (!r_.ReadNumber(text, integral)) return false;
    if (!integral || !JsonReader::ParseInt64(text, out)) {
      return r_.Fail(Where() + "\"" + std::string(member) + "\" must be an integer, not " +
                     std::string(text));
    }
    if (present != nullptr) *present = true;
    return true;
  }

  bool StrList(std::vector<std::string>& out, std::string_view member) {
    const Kind k = r_.Peek();
    if (k == Kind::kNull) return r_.ReadNull();
    if (k != Kind::kArray) return WrongKind(member, "a list of strings", k);
    r_.BeginArray();
    // The list is cleared only once an array is seen, so a repeated member replaces the earlier
    // list while a null keeps it. A null element appends an empty string.
    out.clear();
    JsonReader::Seq seq;
    while (r_.NextElement(seq)) {
      out.emplace_back();
      if (!Str(out.back(), member)) return false;
    }
    return r_.ok();
  }

  // Opens an object value; false (with `skip` unset) on an error. A null
  // value sets `skip`: there is nothing to read.
  bool Open(std::string_view member, bool& skip) {
    // `skip` is reset first, so callers can test it after any return.
    const Kind k = r_.Peek();
    skip = false;
    if (k == Kind::kNull) {
      skip = true;
      return r_.ReadNull();
    }
    if (k != Kind::kObject) return WrongKind(member, "an object", k);
    return r_.BeginObject();
  }

  bool Provider(Kind kind, CatalogProvider& p) {
    // Members other than the seven named are consumed whole by Skip. A member given twice is read
    // twice, and a string field ends with the later value.
    if (kind != Kind::kObject) return WrongKind("provider", "an object", kind);
    r_.BeginObject();
    JsonReader::Seq seq;
    std::string key;
    while (r_.NextKey(seq, key)) {
      bool ok;
      if (key == "id"sv) {
        ok = Str(p.id, "id");
      } else if (key == "name"sv) {
        ok = Str(p.name, "name");
      } else if (key == "api"sv) {
        ok = Str(p.api, "api");
      } else if (key == "npm"sv) {
        ok = Str(p.npm, "npm");
      } else if (key == "env"sv) {
        ok = StrList(p.env, "env");
      } else if (key == "doc"sv) {
        ok = Str(p.doc, "doc");
      } else if (key == "models"sv) {
        ok = Models(p.models, p.model_order);
      } else {
        ok = r_.Skip();
      }
      if (!ok) return false;
    }
    return r_.ok();
  }

  bool Models(std::map<std::string, CatalogModel>& models, std::vector<std::string>& order) {
    bool skip;
    if (!Open("models", skip)) return false;
    if (skip) return true;
    JsonReader::Seq seq;
    std::string id;
    while (r_.NextKey(seq, id)) {
      const Kind k = r_.Peek();
      if (k == Kind::kNull) {
        if (!r_.ReadNull()) return false;
        models.erase(id);
        std::erase(order, id);
        continue;
      }
      if (k != Kind::kObject) {
        // model_ is set before the error so the message names the offending model.
        model_ = &id;
        return WrongKind("model", "an object", k);
      }
      // A model id seen again keeps its first place in `order`, but its record is reset to
      // defaults, so a repeated model replaces rather than merges. A null model member removes
      // both the record and its place in the order.
      if (models.count(id) == 0) order.push_back(id);
      CatalogModel& m = models[id];
      m = CatalogModel{};
      model_ = &id;
      if (!Model(m)) return false;
      model_ = nullptr;
    }
    return r_.ok();
  }

  bool Model(CatalogModel& m) {
    r_.BeginObject();
    JsonReader::Seq seq;
    std::string key;
    while (r_.NextKey(seq, key)) {
      bool ok;
      if (key == "id"sv) {
        ok = Str(m.id, "id");
      } else if (key == "name"sv) {
        ok = Str(m.name, "name");
      } else if (key == "family"sv) {
        ok = Str(m.family, "family");
      } else if (key == "attachment"sv) {
        ok = Bool(m.attachment, "attachment");
      } else if (key == "reasoning"sv) {
        ok = Bool(m.reasoning, "reasoning");
      } else if (key == "tool_call"sv) {
        ok = Bool(m.tool_call, "tool_call");
      } else if (key == "temperature"sv) {
        ok = Bool(m.temperature, "temperature");
      } else if (key == "cost"sv) {
        ok = Cost(m.cost);
      } else if (key == "limit"sv) {
        ok = Limit(m.limit);
      } else if (key == "modalities"sv) {
        ok = Modalities(m.modalities);
      } else if (key == "release_date"sv) {
        ok = Str(m.release_date, "release_date");
      } else if (key == "knowledge"sv) {
        ok = Str(m.knowledge, "knowledge");
      } else if (key == "open_weights"sv) {
        ok = Bool(m.open_weights, "open_weights");
      } else if (key == "description"sv) {
        ok = Str(m.description, "description");
      } else if (key == "structured_output"sv) {
        ok = Bool(m.structured_output, "structured_output");
      } else if (key == "interleaved"sv) {
        // "interleaved" keeps whatever JSON value appears, null included, without any kind check.
        ok = r_.ReadAny(m.interleaved);
      } else if (key == "reasoning_options"sv) {
        ok = ReasoningOptions(m.reasoning_options);
      } else if (key == "variants"sv) {
        ok = Variants(m.variants);
      } else {
        ok = r_.Skip();
      }
      if (!ok) return false;
    }
    return r_.ok();
  }

  bool Cost(std::optional<CostRaw>& cost) {
    bool skip;
    if (!Open("cost", skip)) return false;
    if (skip) return true;
    // A second "cost" object reuses the existing record, so it overwrites only the keys it names.
    // Prices stay raw JSON and are not checked to be numbers.
    if (!cost) cost.emplace();
    JsonReader::Seq seq;
    std::string key;
    while (r_.NextKey(seq, key)) {
      bool ok;
      if (key == "input"sv) {
        ok = r_.ReadAny(cost->input);
      } else if (key == "output"sv) {
        ok = r_.ReadAny(cost->output);
      } else {
        ok = r_.Skip();
      }
      if (!ok) return false;
    }
    return r_.ok();
  }

  bool Limit(std::optional<LimitRaw>& limit) {
    bool skip;
    if (!Open("limit", skip)) return false;
    if (skip) return true;
    if (!limit) limit.emplace();
    // The public catalog writes "output" and "input"; "output_max" and
    // "input_max" win when present.
    int64_t output = 0, input = 0;
    bool has_output_max = false, has_input_max = false;
    JsonReader::Seq seq;
    std::string key;
    while (r_.NextKey(seq, key)) {
      bool ok;
      if (key == "context"sv) {
        ok = Int(limit->context, "limit.context");
      } else if (key == "output_max"sv) {
        ok = Int(limit->output_max, "limit.output_max", &has_output_max);
      } else if (key == "input_max"sv) {
        ok = Int(limit->input_max, "limit.input_max", &has_input_max);
      } else if (key == "output"sv) {
        ok = Int(output, "limit.output");
      } else if (key == "input"sv) {
        ok = Int(input, "limit.input");
      } else {
        ok = r_.Skip();
      }
      if (!ok) return false;
    }
    // The fallback runs after the loop, so "output_max" wins whatever the member order. For
    // example, {"output": 4096} gives output_max 4096, and {"output": 4096, "output_max": 8192}
    // gives 8192. A null "output_max" leaves has_output_max false, so "output" still applies.
    if (!has_output_max) limit->output_max = output;
    if (!has_input_max) limit->input_max = input;
    return r_.ok();
  }

  bool Modalities(std::optional<ModalitiesRaw>& mod) {
    bool skip;
    if (!Open("modalities", skip)) return false;
    if (skip) return true;
    if (!mod) mod.emplace();
    JsonReader::Seq seq;
    std::string key;
    while (r_.NextKey(seq, key)) {
      bool ok;
      if (key == "input"sv) {
        ok = StrList(mod->input, "modalities.input");
      } else if (key == "output"sv) {
        ok = StrList(mod->output, "modalities.output");
      } else {
        ok = r_.Skip();
      }
      if (!ok) return false;
    }
    return r_.ok();
  }

  bool ReasoningOptions(std::vector<ReasoningOptionRaw>& out) {
    const Kind k = r_.Peek();
    if (k == Kind::kNull) return r_.ReadNull();
    if (k != Kind::kArray) return WrongKind("reasoning_options", "a list", k);
    r_.BeginArray();
    out.clear();
    JsonReader::Seq seq;
    while (r_.NextElement(seq)) {
      // The option is appended before its value is inspected, so a null element still yields an
      // option with an empty type and no values. The list keeps one entry per array element.
      ReasoningOptionRaw& opt = out.emplace_back();
      bool skip;
      if (!Open("reasoning_options[]", skip)) return false;
      if (skip) continue;
      JsonReader::Seq inner;
      std::string key;
      while (r_.NextKey(inner, key)) {
        bool ok;
        if (key == "type"sv) {
          ok = Str(opt.type, "reasoning_options[].type");
        } else if (key == "values"sv) {
          ok = StrList(opt.values, "reasoning_options[].values");
        } else {
          ok = r_.Skip();
        }
        if (!ok) return false;
      }
      if (!r_.ok()) return false;
    }
    return r_.ok();
  }

  bool Variants(std::optional<VariantMap>& variants) {
    bool skip;
    if (!Open("variants", skip)) return false;
    if (skip) return true;
    // emplace replaces any map from an earlier "variants" member. An empty object still leaves an
    // engaged empty map, meaning the model has no variants, while null leaves the optional as it
    // was. Each value is stored as raw JSON, and a repeated key keeps the later value.
    VariantMap& out = variants.emplace();
    JsonReader::Seq seq;
    std::string key;
    while (r_.NextKey(seq, key)) {
      util::Json value;
      if (!r_.ReadAny(value)) return false;
      out[key] = std::move(value);
    }
    return r_.ok();
  }

  JsonReader r_;
  // These point at id strings owned by the caller or by a loop variable, and they are read only to
  // build error texts.
  const std::string* provider_ = nullptr;  // where the decoder is, for error texts
  const std::string* model_ = nullptr;
};

}  // namespace

// Each call builds a fresh decoder, so no state carries over between calls.
Result<ProviderMap> ParseCatalog(std::string_view text, ProviderRanges* ranges) {
  return CatalogDecoder(text).Run(ranges);
}

Result<std::shared_ptr<const CatalogProvider>> ParseCatalogProvider(std::string_view text,
                                                                    const std::string& id) {
  return CatalogDecoder(text).RunProvider(id);
}

}  // namespace zumi::config
