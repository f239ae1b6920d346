// Fast readers for the JSON texts stored inside rows: tool-call lists, token
// usage and provider metadata of messages, the model reference of sessions.
// Built on the one JSON reader (util/json_reader.h, strict form), they accept
// what ToolCallsFromJson, TokenUsageFromJson, ProviderMetadataFromJson and
// ModelRefFromJson accept after ParseJson (except values nested more than
// 1000 deep) and decode straight into the records without building a
// document: reading a long history or a long session list is dominated by
// these texts otherwise.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "session/message.h"
#include "session/model_ref.h"

namespace zumi::session::internal {

// False when the text is not JSON or not of the record's form; `out` is
// then left empty. The text null gives true and an empty list / no record.
bool DecodeToolCallsText(std::string_view text, std::vector<StoredToolCall>& out);
bool DecodeTokenUsageText(std::string_view text, std::optional<TokenUsage>& out);
bool DecodeProviderMetaText(std::string_view text, std::optional<ProviderMetadata>& out);
// The model reference stored with a session (ModelRefFromJson's form).
bool DecodeModelRefText(std::string_view text, std::optional<ModelRef>& out);

}  // namespace zumi::session::internal
