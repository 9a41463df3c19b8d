#pragma once
// A blocking HTTP client: http and https only (redirects included), certificates always
// verified, connections reused between the requests of one client, bodies read piece by piece.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace qvcam::http {

struct Settings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{30'000};
  // Idle limit: for the request to be sent and the answer's status and headers to arrive, and
  // again for each read of the body. A slow body that keeps coming is never cut off by it.
  std::chrono::milliseconds request_timeout{60'000};
  // When set, a limit on the whole transfer, from sending to the last byte of the body.
  std::optional<std::chrono::milliseconds> transfer_limit;
  // When set, the one certificate authority trusted (test runs); otherwise the system's.
  std::optional<std::filesystem::path> ca_file;
};

// Why a request failed, carried in Error::code of transport errors.
enum class Failure { other = 1, timeout, connect, tls, cancelled };
Failure failure_of(const Error& error);
inline bool is_timeout(const Error& error) { return failure_of(error) == Failure::timeout; }

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the request body when the method is POST.
  std::string body;
};

class Response {
 public:
  virtual ~Response() = default;
  // The status of the final answer after redirects.
  virtual int status() const = 0;
  // Headers of the final answer, names as sent.
  virtual const std::vector<std::pair<std::string, std::string>>& headers() const = 0;
  // The last value of a header, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // Up to `size` bytes of the body; 0 at its end; a transport error (cut off, time-out) fails.
  // Fails with a time-out when nothing at all arrives within the request time-out.
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
  // The rest of the body.
  Result<std::string> read_all();
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and blocks until the answer's status and headers are in (or it fails,
  // with a time-out when they are not in within the request time-out). A connection that drops
  // after them is the body's failure, met by a read.
  // Several threads may send through one client at once.
  virtual Result<std::unique_ptr<Response>> send(const Request& request) = 0;
  // Ends every request of this client in flight with a `cancelled` failure, and refuses later ones.
  virtual void cancel() = 0;
};

// Fails with the library's description when the client cannot be built.
Result<std::shared_ptr<Client>> make_client(const Settings& settings);

}  // namespace qvcam::http
