/*
 * Handlers that list, save and delete saved looks through the settings store. Each file path comes
 * from core::look_file, whose error becomes the answer. Writes and removals hold core::store_lock,
 * so they do not overlap other writes in the store.
 */
#include "app/look_commands.h"

#include <cerrno>
#include <mutex>

#include "platform/files.h"

namespace qvcam::app {
namespace {

// The page's id as text for the refusal; anything that is no text is shown as its JSON.
std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

}  // namespace

Result<Json> looks_list() {
  auto looks = core::list_looks();
  if (!looks) return looks.error();
  Json answer = Json::array();
  // Each look is moved into the answer in the order list_looks gave.
  for (auto& look : *looks) answer.push_back(std::move(look));
  return answer;
}

Result<Json> looks_put(const Json& look) {
  // Not an object, no id, and an id that is not text all get the same refusal.
  if (!look.is_object()) return Error{"a look needs an id"};
  auto id = look.find("id");
  if (id == look.end() || !id->is_string()) return Error{"a look needs an id"};
  auto file = core::look_file(id->get<std::string>());
  if (!file) return file.error();
  std::lock_guard g(core::store_lock());
  // The look is written exactly as sent; its other fields are not checked.
  if (auto r = core::write_settings_file(*file, core::to_pretty_json(look)); !r) return r.error();
  return Json(nullptr);
}

Result<Json> looks_delete(const Json& id) {
  if (!id.is_string() || !core::is_look_id(id.get<std::string>())) return Error{"not a look id: " + id_text(id)};
  auto file = core::look_file(id.get<std::string>());
  if (!file) return file.error();
  std::lock_guard g(core::store_lock());
  (void)files::remove(file->parent_path() / (file->filename().string() + ".bak"));
  // A file that is already gone counts as deleted, so deleting twice answers null both times.
  if (auto r = files::remove(*file); !r && r.error().code != ENOENT) return r.error();
  return Json(nullptr);
}

}  // namespace qvcam::app
