/*
 * Converts a ModelRef to its JSON object and back. An empty variant is left out on write and comes
 * back empty on read, so such a ref keeps its form on a round trip.
 */
#include "session/model_ref.h"

#include "session/json_fields.h"

namespace zumi::session {

util::OrderedJson ToJson(const ModelRef& model) {
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = model.id;
  out["providerId"] = model.provider_id;
  if (!model.variant.empty()) out["variant"] = model.variant;
  return out;
}

Result<ModelRef> ModelRefFromJson(const util::Json& value) {
  using R = Result<ModelRef>;
  // Reading stops at the first member that fails and returns that error; later members are not
  // read.
  if (Error err = internal::RequireObject(value, "model")) return R::Fail(err);
  ModelRef m;
  if (Error err = internal::ReadString(value, "id", m.id)) return R::Fail(err);
  if (Error err = internal::ReadString(value, "providerId", m.provider_id)) return R::Fail(err);
  if (Error err = internal::ReadString(value, "variant", m.variant)) return R::Fail(err);
  return {std::move(m), {}};
}

}  // namespace zumi::session
