#pragma once
// Rows of a command table: a name, where it runs, the handler (a plain function) and what each of
// its parameters is taken from, in the handler's parameter order:
//
//   command("log_event", Runs::inline_work, log_event, arg<std::string>("text")),
//   command("content_get", Runs::async, content_get, opt<std::string>("folder"), state<FrameSink>()),
//   raw_command("library_save", Runs::sync, library_save, body(), header("x-folder"), header("x-name")),
//
// The handler returns qvcam::Result<T> (T convertible to JSON, RawBytes for a bytes answer),
// Result<void>, a JSON value, or nothing. Its error text reaches the page unchanged.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/result.h"
#include "platform/webview/host.h"

namespace qvcam::webview {

using Emit = std::function<void(const std::string& event, const Json& payload)>;

template <class T>
struct Arg {
  std::string key;
};
template <class T>
struct OptArg {
  std::string key;
};
template <class T>
struct StateArg {};
struct BodyArg {};
struct MaybeBodyArg {};
struct HeaderArg {
  std::string name;
};
struct HeadersArg {};
// JSON arguments that must be an object or an array; the handler gets the value as it came.
struct JsonObject {
  Json value;
};
struct JsonArray {
  Json value;
};
struct EmitArg {};
struct HostArg {};
struct WindowArg {};

// A required JSON argument read by its key.
template <class T>
Arg<T> arg(std::string key) {
  return {std::move(key)};
}
// An optional JSON argument: missing or null gives std::nullopt.
template <class T>
OptArg<T> opt(std::string key) {
  return {std::move(key)};
}
// The managed object of type T, passed as T&.
template <class T>
StateArg<T> state() {
  return {};
}
// The raw body bytes (raw-body commands), passed as const std::string&.
inline BodyArg body() { return {}; }
// The raw body as std::optional<std::string_view>: none when the page sent JSON, so that the
// handler checks its headers before it refuses the body.
inline MaybeBodyArg maybe_body() { return {}; }
// One request header as std::optional<std::string>, still percent-encoded as the page sent it.
inline HeaderArg header(std::string name) { return {std::move(name)}; }
// Every request header, as const Headers&.
inline HeadersArg headers() { return {}; }
// Emit (event, payload) to every page.
inline EmitArg emitter() { return {}; }
// The Host itself, for windows and events to one window.
inline HostArg host() { return {}; }
// The calling window's label, as std::string.
inline WindowArg window() { return {}; }

namespace detail {

// Converts one JSON value to T, or gives the reader's description of the fault.
std::optional<std::string> json_type_fault(const Json& v, std::string_view expected);

template <class T>
std::optional<std::string> read_json(const Json& v, T& out) {
  if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, nlohmann::json>) {
    out = T(v);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, JsonObject>) {
    if (!v.is_object()) return json_type_fault(v, "an object");
    out.value = v;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, JsonArray>) {
    if (!v.is_array()) return json_type_fault(v, "an array");
    out.value = v;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return json_type_fault(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return json_type_fault(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
  } else if constexpr (std::is_integral_v<T>) {
    using L = std::numeric_limits<T>;
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(L::max())) return "invalid value: integer `" + v.dump() + "`, out of range";
      out = static_cast<T>(n);
      return std::nullopt;
    }
    if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if (n < 0 && !L::is_signed) return "invalid value: integer `" + v.dump() + "`, expected a non-negative integer";
      if constexpr (L::is_signed) {
        if (n < static_cast<int64_t>(L::min()) || n > static_cast<int64_t>(L::max()))
          return "invalid value: integer `" + v.dump() + "`, out of range";
      }
      out = static_cast<T>(n);
      return std::nullopt;
    }
    return json_type_fault(v, "an integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return json_type_fault(v, "a number");
    out = v.get<T>();
    return std::nullopt;
  } else {
    // Records with their own from_json.
    try {
      out = v.get<T>();
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
}

std::string missing_key_text(const std::string& command, const std::string& key);
std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& fault);

// Each extractor gives the parameter value; the first fault is kept in `fault` and later
// extractors do nothing.
template <class T>
T extract(const Arg<T>& a, CallContext& c, std::optional<std::string>& fault) {
  T out{};
  if (fault) return out;
  auto it = c.args.find(a.key);
  if (it == c.args.end()) {
    fault = missing_key_text(c.call.command, a.key);
    return out;
  }
  if (auto f = read_json(*it, out)) fault = invalid_args_text(a.key, c.call.command, *f);
  return out;
}

template <class T>
std::optional<T> extract(const OptArg<T>& a, CallContext& c, std::optional<std::string>& fault) {
  if (fault) return std::nullopt;
  auto it = c.args.find(a.key);
  if (it == c.args.end() || it->is_null()) return std::nullopt;
  T out{};
  if (auto f = read_json(*it, out)) {
    fault = invalid_args_text(a.key, c.call.command, *f);
    return std::nullopt;
  }
  return out;
}

template <class T>
std::shared_ptr<T> extract(const StateArg<T>&, CallContext& c, std::optional<std::string>& fault) {
  if (fault) return nullptr;
  auto object = c.host.template state<T>();
  if (!object) fault = "state not managed: " + std::string(typeid(T).name());
  return object;
}

inline std::reference_wrapper<const std::string> extract(const BodyArg&, CallContext& c, std::optional<std::string>&) {
  return std::cref(c.call.body);
}
inline std::optional<std::string_view> extract(const MaybeBodyArg&, CallContext& c, std::optional<std::string>&) {
  if (!c.call.raw) return std::nullopt;
  return std::string_view(c.call.body);
}
inline std::optional<std::string> extract(const HeaderArg& h, CallContext& c, std::optional<std::string>&) {
  auto it = c.call.headers.find(h.name);
  if (it == c.call.headers.end()) return std::nullopt;
  return it->second;
}
inline std::reference_wrapper<const Headers> extract(const HeadersArg&, CallContext& c, std::optional<std::string>&) {
  return std::cref(c.call.headers);
}
Emit extract(const EmitArg&, CallContext& c, std::optional<std::string>&);
inline std::reference_wrapper<Host> extract(const HostArg&, CallContext& c, std::optional<std::string>&) {
  return std::ref(c.host);
}
inline std::string extract(const WindowArg&, CallContext& c, std::optional<std::string>&) { return c.call.window; }

// State comes as shared_ptr and references as reference_wrapper; handlers take plain references.
template <class T>
T& pass(std::shared_ptr<T>& v) {
  return *v;
}
template <class T>
T& pass(std::reference_wrapper<T>& v) {
  return v.get();
}
template <class V>
V& pass(V& v) {
  return v;
}

template <class R>
Reply to_reply(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Reply>) {
    return std::forward<R>(r);
  } else if constexpr (std::is_same_v<T, Result<void>>) {
    return r.ok() ? Reply::of(nullptr) : Reply::fail(r.error().text);
  } else if constexpr (requires { r.ok(); r.error(); r.value(); }) {
    if (!r.ok()) return Reply::fail(r.error().text);
    return to_reply(std::move(r.value()));
  } else if constexpr (std::is_same_v<T, RawBytes>) {
    return Reply::raw(std::move(r.bytes));
  } else if constexpr (requires { r.has_value(); *r; } && !std::is_same_v<T, Json>) {
    return r.has_value() ? to_reply(std::move(*r)) : Reply::of(nullptr);
  } else {
    return Reply::of(Json(std::forward<R>(r)));
  }
}

template <class F, class... D>
Command make_command(std::string name, Runs runs, bool raw_body, F handler, D... params) {
  constexpr bool takes_json_body = (std::is_same_v<D, MaybeBodyArg> || ...);
  return Command{std::move(name), runs, raw_body, takes_json_body, [handler, params...](CallContext& c) -> Reply {
                   std::optional<std::string> fault;
                   // Braced initialisation evaluates left to right: arguments are read in order.
                   auto values = std::tuple{extract(params, c, fault)...};
                   if (fault) return Reply::fail(*fault);
                   return std::apply(
                       [&](auto&... v) -> Reply {
                         using R = std::invoke_result_t<F, decltype(pass(v))...>;
                         if constexpr (std::is_void_v<R>) {
                           handler(pass(v)...);
                           return Reply::of(nullptr);
                         } else {
                           return to_reply(handler(pass(v)...));
                         }
                       },
                       values);
                 }};
}

}  // namespace detail

// A command whose arguments are a JSON object.
template <class F, class... D>
Command command(std::string name, Runs runs, F handler, D... params) {
  return detail::make_command(std::move(name), runs, false, std::move(handler), std::move(params)...);
}

// A command whose body is raw bytes (with its values in request headers).
template <class F, class... D>
Command raw_command(std::string name, Runs runs, F handler, D... params) {
  return detail::make_command(std::move(name), runs, true, std::move(handler), std::move(params)...);
}

}  // namespace qvcam::webview
