/*
 * Lists the capture sources of a PulseAudio-protocol server and sets their mute switches. Each
 * public call opens its own Connection on a private main loop, which the calling thread drives
 * until a deadline fixed when the Connection is built. connect waits for the context to become
 * ready, and finish then runs one operation whose callback fills state the caller owns, passed
 * through the void pointer. Test faults are copied once at the start of each call, so swapping
 * them mid-call does not affect that call.
 */
#include "platform/audio_endpoints.h"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <mutex>

namespace qvcam::audio {
namespace {

std::mutex fault_mutex;
EndpointFaults installed_faults;

// Answers a copy so that hooks run without fault_mutex held, and a hook may itself install or
// clear faults.
EndpointFaults faults_now() {
  std::lock_guard g(fault_mutex);
  return installed_faults;
}

bool fires(const std::function<bool(const std::string&)>& hook, const std::string& id) {
  return hook && hook(id);
}

// The code is cast to unsigned before formatting, so -1 reads "(0xFFFFFFFF)". When the server has
// no text for it, the error is the hex alone.
Error server_error(int code) {
  const char* text = pa_strerror(code);
  auto hex = fmt::format("(0x{:08X})", static_cast<uint32_t>(code));
  if (!text || !*text) return Error{hex, code};
  return Error{fmt::format("{} {}", text, hex), code};
}

// A server that stops answering must not hold a caller (the quit sequence among them) for ever.
constexpr auto kCallLimit = std::chrono::seconds(5);

// One connection on a private main loop, driven by the calling thread.
class Connection {
 public:
  // connect and every later finish share this one deadline, so kCallLimit bounds the whole call
  // rather than each operation.
  Connection() : loop_(pa_mainloop_new()) {
    if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "Brindlemoss Cam");
    deadline_ = std::chrono::steady_clock::now() + kCallLimit;
  }
  ~Connection() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<void> connect() {
    if (!context_) return server_error(PA_ERR_INTERNAL);
    // PA_CONTEXT_NOAUTOSPAWN makes a missing server fail here instead of being started.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return server_error(pa_context_errno(context_));
    for (;;) {
      auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) return server_error(pa_context_errno(context_));
      // step fails when the deadline has passed or the loop errs, and both are reported as a
      // timeout.
      if (!step()) return server_error(PA_ERR_TIMEOUT);
    }
  }

  // Drives the loop until `op` is done; false when the connection failed or time ran out.
  bool finish(pa_operation* op) {
    if (!op) return false;
    bool done = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      // A failed context never completes the operation, so its state must be checked here or the
      // wait would last until the deadline.
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || !step()) {
        // Cancelling keeps the callback from firing later into the Listing or bool on the caller's
        // stack.
        pa_operation_cancel(op);
        done = false;
        break;
      }
    }
    pa_operation_unref(op);
    return done;
  }

  pa_context* context() { return context_; }
  int error_code() const { return context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL; }

 private:
  bool step() {
    // The time left becomes the poll timeout in microseconds: 1.5 s left gives 1500000.
    auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
};

struct Listing {
  const EndpointFaults* faults;
  std::vector<Endpoint> endpoints;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  // The final call, with eol set, carries no source and only ends the list.
  if (eol || !info || !info->name) return;
  auto* listing = static_cast<Listing*>(data);
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // the sound of an output, not a microphone
  if (info->active_port && info->active_port->available == PA_PORT_AVAILABLE_NO) return;  // unplugged jack
  std::string id = info->name;
  if (fires(listing->faults->no_volume, id)) return;
  std::string name = info->description ? info->description : "";
  if (name.empty() || fires(listing->faults->unreadable_name, id)) name = "Microphone";
  listing->endpoints.push_back(Endpoint{id, name, info->mute != 0});
}

// If this never runs, the caller's flag keeps its initial false.
void on_success(pa_context*, int success, void* data) { *static_cast<bool*>(data) = success != 0; }

}  // namespace

ScopedEndpointFaults::ScopedEndpointFaults(EndpointFaults faults) {
  std::lock_guard g(fault_mutex);
  installed_faults = std::move(faults);
}

ScopedEndpointFaults::~ScopedEndpointFaults() {
  std::lock_guard g(fault_mutex);
  installed_faults = {};
}

Result<std::vector<Endpoint>> list_capture_endpoints() {
  auto faults = faults_now();
  Connection c;
  if (auto r = c.connect(); !r) return r.error();
  Listing listing{&faults, {}};
  if (!c.finish(pa_context_get_source_info_list(c.context(), on_source, &listing)))
    return server_error(c.error_code() ? c.error_code() : PA_ERR_TIMEOUT);
  return std::move(listing.endpoints);
}

std::vector<std::string> set_endpoint_mute(const std::vector<std::string>& ids, bool mute) {
  auto faults = faults_now();
  std::vector<std::string> accepted;
  {
    Connection c;
    // If connect fails, no id is tried and the answer is empty, not an error.
    if (c.connect()) {
      for (const auto& id : ids) {
        if (fires(faults.refuse_set, id)) continue;
        bool ok = false;
        if (c.finish(
                pa_context_set_source_mute_by_name(c.context(), id.c_str(), mute ? 1 : 0, on_success, &ok)) &&
            ok)
          accepted.push_back(id);
      }
    }
  }
  // Runs after the block has freed the connection, and also when connect failed.
  if (faults.after_set) faults.after_set(ids, mute);
  return accepted;
}

}  // namespace qvcam::audio
