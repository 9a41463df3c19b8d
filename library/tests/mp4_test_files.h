/*
 * Builds MP4 byte strings from big-endian integers and boxes, walks them back into a flat list of
 * box positions, and runs ffmpeg and ffprobe through the shell to check files by decoding. box and
 * full_box prepend a 32-bit size that counts the 8-byte header. walk recurses only into the listed
 * container types and records each box's depth, and find_box and top_level query the list that
 * all_boxes returns. run captures a command's standard output through popen, and the probe helpers
 * parse that text, answering -1 when nothing was printed.
 */
#pragma once
// Test helpers for MP4 files: box building and walking, and ffmpeg/ffprobe runs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvcam::library::testing {

// Most significant byte first; be16 keeps only the low 16 bits, so 0x12345 gives the bytes 0x23
// 0x45.
inline std::string be16(uint32_t v) { return {char(v >> 8), char(v)}; }
inline std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
inline std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }
// Bytes are read as unsigned, so 0xFF contributes 255 rather than a sign-extended value; the
// caller must keep at + 4 within the string.
inline uint32_t rd32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
inline uint64_t rd64(const std::string& s, size_t at) {
  return uint64_t(rd32(s, at)) << 32 | rd32(s, at + 4);
}

// The size field counts the 8 header bytes, so a 4-byte payload gives size 12.
inline std::string box(const char* type, const std::string& payload) {
  return be32(uint32_t(payload.size() + 8)) + std::string(type, 4) + payload;
}
// Version fills the top byte and the 24-bit flags the rest, so version 1 with flags 3 writes
// 0x01000003 before the payload.
inline std::string full_box(const char* type, uint8_t version, uint32_t flags, const std::string& payload) {
  return box(type, be32(uint32_t(version) << 24 | flags) + payload);
}

// header is 16 for a box with a 64-bit large size, else 8; size is the whole box including its
// header.
struct BoxAt {
  size_t start = 0, size = 0, header = 8;
  std::string type;
  int depth = 0;
};

inline bool is_container(const std::string& t) {
  for (const char* c : {"moov", "trak", "mdia", "minf", "stbl", "mvex", "moof", "traf", "dinf", "edts"})
    if (t == c) return true;
  return false;
}

// Boxes of [begin, end), descending into the containers above.
inline void walk(const std::string& f, size_t begin, size_t end, int depth, std::vector<BoxAt>& out) {
  size_t pos = begin;
  // Stops once fewer than 8 bytes remain, so a tail shorter than a header is ignored.
  while (end - pos >= 8) {
    BoxAt b;
    b.start = pos;
    uint64_t size = rd32(f, pos);
    b.type = f.substr(pos + 4, 4);
    // Size 1 means a 64-bit size follows the type, and size 0 means the box runs to the end of the
    // enclosing range.
    if (size == 1 && end - pos >= 16)
      size = rd64(f, pos + 8), b.header = 16;
    else if (size == 0)
      size = end - pos;
    // A size below its own header or past the range ends this level quietly and keeps the boxes
    // already found; size >= header also guarantees pos advances.
    if (size < b.header || size > end - pos) return;
    b.size = size_t(size);
    b.depth = depth;
    out.push_back(b);
    // Children lie between the end of the header and the end of the box, one level deeper.
    if (is_container(b.type)) walk(f, pos + b.header, pos + b.size, depth + 1, out);
    pos += b.size;
  }
}
inline std::vector<BoxAt> all_boxes(const std::string& f) {
  std::vector<BoxAt> out;
  walk(f, 0, f.size(), 0, out);
  return out;
}
inline std::vector<std::string> top_level(const std::string& f) {
  std::vector<std::string> out;
  for (const auto& b : all_boxes(f))
    if (b.depth == 0) out.push_back(b.type);
  return out;
}
// The first box of this type anywhere, or nothing.
inline std::optional<BoxAt> find_box(const std::vector<BoxAt>& boxes, const std::string& type,
                                     size_t nth = 0) {
  // nth counts matches to skip, so nth 1 gives the second box of that type in walk order, where
  // parents come before their children.
  for (const auto& b : boxes)
    if (b.type == type && nth-- == 0) return b;
  return std::nullopt;
}

// Runs a command line; answers its standard output, and its exit code in `code`.
inline std::string run(const std::string& command, int* code = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // If the shell cannot be started, the output is empty and `code` is left unchanged.
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  int status = ::pclose(p);
  // pclose gives a wait status; an exit that is not a normal one, such as death by a signal,
  // reports -1.
  if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}
inline std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

// Frames of the first video (or audio) stream as ffprobe counts them by decoding.
inline long probe_frames(const std::string& file, const char* stream = "v:0") {
  auto out = run("ffprobe -v error -select_streams " + std::string(stream) +
                 " -count_frames -show_entries stream=nb_read_frames -of default=nw=1:nk=1 " +
                 shell_quoted(file) + " 2>/dev/null");
  // No output becomes -1; strtol reads the leading number and stops at the trailing newline.
  return out.empty() ? -1 : std::strtol(out.c_str(), nullptr, 10);
}
inline double probe_duration(const std::string& file) {
  auto out = run("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " +
                 shell_quoted(file) + " 2>/dev/null");
  return out.empty() ? -1 : std::strtod(out.c_str(), nullptr);
}
// The decoder's complaints while decoding every frame; empty when clean.
inline std::string decode_errors(const std::string& file) {
  // Standard error is folded into the captured output, and -v error limits it to error lines.
  return run("ffmpeg -nostdin -v error -i " + shell_quoted(file) + " -f null - 2>&1");
}

}  // namespace qvcam::library::testing
