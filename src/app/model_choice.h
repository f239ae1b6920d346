// The model and provider that a face asks for (the command line's --model and
// --provider, a session's model chosen on the page), checked against the
// catalog before a run starts.
#pragma once

#include <string>
#include <vector>

#include "config/catalog.h"
#include "session/model_ref.h"
#include "util/error.h"

namespace zumi::app {

// The reference a run uses for `model` (empty: `default_model`) on
// `provider` (empty: whichever catalog provider offers the model). An
// unknown provider, a model no provider offers, or a model the chosen
// provider does not offer is a kNotFound error that names it and lists up to
// five close names from the catalog.
Result<session::ModelRef> ChooseModel(const config::Catalog& catalog, const std::string& model,
                                      const std::string& provider,
                                      const std::string& default_model);

// The number of single-byte insertions, deletions and substitutions that
// turn `a` into `b`; case counts.
size_t EditDistance(const std::string& a, const std::string& b);

// Up to `limit` of `candidates` closest to `wanted` (names containing it, or
// contained in it, comparing letters and digits only, then by
// case-insensitive edit distance), best first; none when nothing is
// reasonably close.
std::vector<std::string> CloseNames(const std::string& wanted,
                                    const std::vector<std::string>& candidates, size_t limit = 5);

}  // namespace zumi::app
