#pragma once
// Diagnostics of the media source: the event provider and, when QVCAM_LOG_FILE names a file,
// that file. Small stand-in used until the shared camera core's trace is linked in.
// Any thread; never fails visibly.
#include <windows.h>

namespace qvcam::mf {

// Loader thread (process attach and detach).
void trace_load();
void trace_unload();

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "<file>(<line>) failed 0x<hr>: <call>", the one form of every failed call.
void trace_failed(const char* file, int line, HRESULT hr, const char* call);

}  // namespace qvcam::mf

// Evaluates a call returning an HRESULT; on failure traces it and returns it from the caller.
#define QV_RETURN_IF_FAILED(call)                                   \
  do {                                                              \
    HRESULT qv_hr_ = (call);                                        \
    if (FAILED(qv_hr_)) {                                           \
      ::qvcam::mf::trace_failed(__FILE__, __LINE__, qv_hr_, #call); \
      return qv_hr_;                                                \
    }                                                               \
  } while (0)
