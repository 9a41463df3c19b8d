#pragma once
// The saved looks' commands: each look is one pretty-printed JSON file "<id>.json" in the Looks
// folder of the settings folder, stored exactly as the page sends it. Handlers of synchronous
// commands: they run on the thread that serves synchronous commands.
#include "core/settings_store.h"
#include "platform/result.h"

namespace qvcam::app {

using core::Json;
using core::path;

// The largest look the commands take, as JSON text: a look carries its thumbnail and its still
// as picture addresses of their bytes.
inline constexpr size_t kMaxLookBytes = size_t{16} << 20;
// All the looks one call moves in or restores.
inline constexpr size_t kMaxLooksBytes = size_t{64} << 20;

// Every readable look, oldest "createdAt" first; a missing folder answers [].
Result<Json> looks_list();
// `look` is the argument as it came (absent is null). Answers null.
Result<Json> looks_put(const Json& look);
// `id` is the argument as it came (absent is null). A look already gone counts as removed.
Result<Json> looks_delete(const Json& id);

}  // namespace qvcam::app
