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

// The reference a run uses for `model` on `provider` (empty: whichever
// catalog provider offers the model). An empty `model` is `default_model`, or
// on a named provider that provider's default (DefaultModelOf). An unknown
// provider, a model no provider offers, a model the chosen provider does not
// offer, or a provider without models is a kNotFound error that names it and
// lists up to five close names from the catalog.
Result<session::ModelRef> ChooseModel(const config::Catalog& catalog, const std::string& model,
                                      const std::string& provider,
                                      const std::string& default_model);

// The number of single-byte insertions, deletions and substitutions that
// turn `a` into `b`; case counts.
size_t EditDistance(const std::string& a, const std::string& b);

// The fewest single-byte edits that turn `a` into some run of consecutive
// characters of `b`: what `b` has before and after that run costs nothing.
size_t InfixDistance(const std::string& a, const std::string& b);

// The model a provider runs when none is named: `configured` when the
// provider offers it, else its first model in the catalog's order that can
// call tools, else its first model; "" when it offers none.
std::string DefaultModelOf(const config::CatalogProvider& provider, const std::string& configured);

// Up to `limit` of `candidates` closest to `wanted`, best first, comparing
// without regard to case: names containing it or contained in it (letters
// and digits only) first, then by edit distance, whole or of a part (a
// mistyped part of a longer name, "deepsek-v4" for "deepseek-v4-flash-free").
// None when nothing is reasonably close. Every "did you mean" of the program
// goes through here.
std::vector<std::string> CloseNames(const std::string& wanted,
                                    const std::vector<std::string>& candidates, size_t limit = 5);

}  // namespace zumi::app
