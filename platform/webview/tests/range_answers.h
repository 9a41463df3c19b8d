#pragma once
// Byte ranges as a page's media element meets them, over a raw socket to the real loopback
// server: every answer's status and headers are checked against the bytes that actually arrive
// before the server closes the connection. One table serves every scheme.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/webview/host.h"

namespace qvcam::webview::testing {

struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // every byte after the headers until the close
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// One GET with "Connection: close", read to the end.
inline RawAnswer raw_get(int port, const std::string& host, const std::string& path,
                         const std::vector<std::string>& extra_headers) {
  RawAnswer out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (const auto& h : extra_headers) request += h + "\r\n";
  request += "\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.compare(0, 9, "HTTP/1.1 ") != 0) return out;
  out.status = std::stoi(all.substr(9, 3));
  size_t at = all.find("\r\n") + 2;
  while (at < end) {
    size_t eol = all.find("\r\n", at);
    auto line = all.substr(at, eol - at);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      out.headers[ascii_lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
    }
    at = eol + 2;
  }
  out.body = all.substr(end + 4);
  return out;
}

// Checks that the answer's headers describe exactly the bytes sent: the length, the part's
// place and size, and the bytes themselves taken from `file`.
inline void expect_headers_match_bytes(const RawAnswer& a, const std::string& file) {
  ASSERT_NE(a.status, 0) << "no answer";
  auto length = a.header("content-length");
  ASSERT_TRUE(length) << "no Content-Length";
  EXPECT_EQ(*length, std::to_string(a.body.size())) << "Content-Length against the bytes sent";
  auto type = a.header("content-type").value_or("");
  EXPECT_EQ(type.find("multipart"), std::string::npos) << type;
  auto range = a.header("content-range");
  if (a.status == 200) {
    EXPECT_FALSE(range) << *range;
    EXPECT_EQ(a.body, file);
  } else if (a.status == 206) {
    ASSERT_TRUE(range);
    uint64_t first = 0, last = 0, total = 0;
    ASSERT_EQ(std::sscanf(range->c_str(), "bytes %lu-%lu/%lu", &first, &last, &total), 3) << *range;
    EXPECT_EQ(total, file.size()) << *range;
    EXPECT_LE(first, last) << *range;
    EXPECT_LT(last, file.size()) << *range;
    EXPECT_EQ(last - first + 1, a.body.size()) << *range;
    if (last < file.size() && first <= last) {
      EXPECT_TRUE(a.body == file.substr(first, last - first + 1)) << *range;
    }
  } else {
    ADD_FAILURE() << "status " << a.status;
  }
}

// One Range header and what a scheme that serves ranges answers: status and the bytes
// [first, last]; 200 is the whole file.
struct RangeCase {
  std::string range;
  uint64_t size;  // of the file asked for
  int status;
  uint64_t first = 0, last = 0;
};

inline std::vector<RangeCase> range_cases() {
  return {
      {"bytes=15-25", 20, 206, 15, 19},  // the end clamped to the size
      {"bytes=0-", 20, 206, 0, 19},
      {"bytes=5-5", 20, 206, 5, 5},
      {"bytes=-1", 20, 206, 19, 19},  // the last byte, never the first two
      {"bytes=-5", 20, 206, 15, 19},
      {"bytes=-25", 20, 206, 0, 19},
      {"bytes=-0", 20, 200},  // nothing asked for: the whole file
      {"bytes=20-", 20, 200},  // starts at the end
      {"bytes=2000000-", 2000000, 200},
      {"bytes=1999990-", 2000000, 206, 1999990, 1999999},
      {"bytes=0-99999999999999999999999", 20, 206, 0, 19},
      {"bytes=99999999999999999999999-", 20, 200},
      {"bytes=0-", 0, 200},                  // an empty file has no byte to give
      {"bytes=0-1,5-6", 20, 206, 0, 19},     // a list: from its first start to the end
      {"bytes=3-4, 10-12", 20, 206, 3, 19},
      {"bytes=30-40,-2", 20, 200},           // its first range lies outside
      {"bytes=9-3", 20, 200},                // reversed
      {"bytes=a-b", 20, 206, 0, 19},         // unreadable numbers read as the whole range
      {"bytes=1-2,x", 20, 206, 1, 19},
      {"Bytes=0-1", 20, 200},                // another unit
      {"items=0-1", 20, 200},
  };
}

// Runs the table against one scheme served at `host` on `port`, asking with the run's `key`. `path_of` names a file of the
// given size in that scheme ("/" + its place); `put` stores a file at that place, before the
// table runs. A scheme that serves no ranges answers every case with the whole file.
inline void check_range_table(int port, const std::string& host, const std::string& key, bool serves_ranges,
                              const std::function<std::string(uint64_t)>& path_of,
                              const std::function<void(const std::string&, const std::string&)>& put) {
  std::map<uint64_t, std::string> files;
  for (const auto& c : range_cases()) {
    if (files.count(c.size)) continue;
    std::string bytes(c.size, '\0');
    for (uint64_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
    put(path_of(c.size).substr(1), bytes);
    files[c.size] = std::move(bytes);
  }
  for (const auto& c : range_cases()) {
    SCOPED_TRACE(c.range + " on " + std::to_string(c.size) + " bytes");
    auto a = raw_get(port, host, path_of(c.size), {"Range: " + c.range, "Qvcam-Invoke-Key: " + key});
    int status = serves_ranges ? c.status : 200;
    EXPECT_EQ(a.status, status);
    if (status == 206) {
      EXPECT_EQ(
          a.header("content-range").value_or(""),
          "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(c.size));
    }
    expect_headers_match_bytes(a, files[c.size]);
  }
}

}  // namespace qvcam::webview::testing
