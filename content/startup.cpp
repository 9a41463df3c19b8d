#include "content/startup.h"

#include "content/manifest.h"
#include "content/root.h"

namespace qvcam::content {

bool set_up_content() {
  if (auto root = content_root()) {
    // An interrupted swap is finished here, before the check, once the swap journal exists.
    check_installed_content(*root);
  } else {
    set_served_code_files({});
  }
  return !content_root().has_value();
}

}  // namespace qvcam::content
