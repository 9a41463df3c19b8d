#pragma once
// The one table of the pages' commands.
#include <vector>

#include "platform/webview/command.h"

namespace qvcam::app {

std::vector<webview::Command> command_table();

}  // namespace qvcam::app
