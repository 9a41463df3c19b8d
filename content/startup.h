#pragma once
// The content service's part of the set-up step at program start.

namespace qvcam::content {

// With a content folder: finishes an interrupted swap, checks the installed code files against the signed
// list; without one: serves no code file. Answers whether a content folder is missing afterwards (the
// download thread's start flag). Set-up thread, before any window exists.
bool set_up_content();

}  // namespace qvcam::content
