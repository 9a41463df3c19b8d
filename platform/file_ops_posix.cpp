/*
 * Performs file steps on Linux using renameat2, statx, mmap and the write road's open helpers.
 * Each public step first asks injected_fault for its Op and path, and returns that error without
 * touching the disk. create_new_file and set_aside rely on no-replace creates and renames, so a
 * chosen name never overwrites an entry. OutputFile owns one descriptor and MappedFile one
 * mapping, each released on destruction or when moved from.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/unicode_text.h"
#include "platform/write_road_posix.h"

namespace qvcam::files {
namespace {

Error last_error() { return os_error(errno); }

WallTime wall_of(const statx_timestamp& t) {
  // statx keeps seconds and nanoseconds apart; they are summed and cast to the system clock's
  // tick.
  return WallTime{} + std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(t.tv_sec) +
                                                                     std::chrono::nanoseconds(t.tv_nsec));
}

}  // namespace

Result<void> create_new_file(const path& file, std::string_view bytes) {
  if (auto e = injected_fault(Op::create, file)) return *e;
  auto fd = road::open_for_writing(file, O_WRONLY, road::Create::fresh, 0644);
  if (!fd) return fd.error();
  OutputFile out(*fd, file);
  // Empty bytes write nothing and leave a zero-length file.
  auto written = bytes.empty() ? Result<void>{} : out.write_all(bytes.data(), bytes.size());
  // The descriptor is taken out of `out` before closing, so its destructor cannot close it again.
  // A failed close counts as a failed write.
  if (written && ::close(std::exchange(out.fd_, -1)) != 0) written = last_error();
  // Any failure removes the half-made file by its name.
  if (!written) (void)::unlink(file.c_str());
  return written;
}

Result<void> create_new_folder(const path& folder) {
  if (auto e = injected_fault(Op::create_folders, folder)) return *e;
  if (::mkdir(folder.c_str(), 0755) != 0) return last_error();
  return {};
}

Result<void> rename_no_replace(const path& from, const path& to) {
  if (auto e = injected_fault(Op::rename, to)) return *e;
  // With RENAME_NOREPLACE the kernel fails with EEXIST instead of replacing `to`.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int code = errno;
  // A letter-case change where the file system ignores case: the "existing" target is `from`
  // itself, under a name that differs only in case. A link to `from`, or another hard link to
  // its file, is a different name and keeps its place.
  if (code == EEXIST && same_entry(from, to) && text::lower(from.string()) == text::lower(to.string())) {
    // A plain rename is used here because the target is `from` itself, so no other entry is
    // replaced.
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return last_error();
  }
  // File systems without the no-replace flag: look first (a narrow window, as on FAT).
  if (code == EINVAL || code == ENOSYS) {
    struct stat st {};
    // lstat looks at a link itself, so even a dangling link at `to` blocks the rename. Another
    // entry can still appear between this check and the rename.
    if (::lstat(to.c_str(), &st) == 0) return os_error(EEXIST);
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return last_error();
  }
  return os_error(code);
}

Result<EntryInfo> entry_info(const path& p) {
  if (auto e = injected_fault(Op::read, p)) return *e;
  struct statx sx {};
  // Flags 0 follow links. The file system may still leave out fields, so stx_mask is checked below
  // before any time is used.
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_TYPE | STATX_MTIME | STATX_BTIME | STATX_SIZE, &sx) != 0)
    return last_error();
  EntryInfo info;
  info.is_folder = S_ISDIR(sx.stx_mode);
  info.is_file = S_ISREG(sx.stx_mode);
  info.size = sx.stx_size;
  // Birth time stays empty when the file system did not return it.
  if (sx.stx_mask & STATX_BTIME) info.created = wall_of(sx.stx_btime);
  if (sx.stx_mask & STATX_MTIME) info.written = wall_of(sx.stx_mtime);
  return info;
}

bool same_entry(const path& a, const path& b) {
  struct stat sa {
  }, sb{};
  // If either path cannot be read, for example because it is missing, the answer is false, not an
  // error.
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<MappedFile> MappedFile::open(const path& file) {
  if (auto e = injected_fault(Op::read, file)) return *e;
  auto in = Reader::open_regular(file);
  if (!in) return in.error();
  MappedFile m;
  // mmap refuses a zero length, so an empty file keeps null data and size 0.
  if (in->size() > 0) {
    // A read-only private mapping stays valid after its descriptor is closed, so only the mapping
    // is kept.
    void* p = ::mmap(nullptr, static_cast<size_t>(in->size()), PROT_READ, MAP_PRIVATE, in->fd_, 0);
    if (p == MAP_FAILED) return last_error();
    m.data_ = static_cast<const unsigned char*>(p);
    m.size_ = static_cast<size_t>(in->size());
  }
  return m;
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The old mapping is released before taking over the other's, so it cannot leak.
    close();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void MappedFile::close() {
  // munmap needs the original length, which is why size_ is kept with the pointer.
  if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

Result<OutputFile> OutputFile::create(const path& file) {
  if (auto e = injected_fault(Op::create, file)) return *e;
  auto fd = road::open_for_writing(file, O_WRONLY, road::Create::maybe, 0644);
  if (!fd) return fd.error();
  OutputFile out(*fd, file);
  // The file may already have held bytes, so it is cut to zero. On failure, `out` closes the
  // descriptor as it goes out of scope.
  if (::ftruncate(*fd, 0) != 0) return last_error();
  return out;
}

Result<OutputFile> OutputFile::create_work(const path& file) {
  if (auto e = injected_fault(Op::create, file)) return *e;
  auto fd = road::open_work_file(file, O_WRONLY, 0644);
  if (!fd) return fd.error();
  return OutputFile(*fd, file);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(other.fd_), file_(std::move(other.file_)) {
  other.fd_ = -1;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> OutputFile::write_all(const void* data, size_t size) {
  if (auto e = injected_fault(Op::write, file_)) return *e;
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // write may take only part of the bytes, so the loop moves past what was written; EINTR
    // retries the same bytes.
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> OutputFile::sync_and_close() {
  if (auto e = injected_fault(Op::flush, file_)) return *e;
  int fd = fd_;
  // fd_ is cleared first, so the destructor never closes this descriptor again, even after a
  // failed fsync.
  fd_ = -1;
  if (::fsync(fd) != 0) {
    // The error is captured before close can change errno.
    auto e = last_error();
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return last_error();
  return {};
}

Result<path> set_aside(const path& file, std::string_view tag) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Never over another entry: a name taken in the meantime tries the next one.
  for (int n = 1;; ++n) {
    path aside = file;
    // With tag old and seconds 1234, report becomes report.old-1234, then report.old-1234-2,
    // report.old-1234-3, and so on.
    aside += "." + std::string(tag) + "-" + std::to_string(seconds) + (n > 1 ? "-" + std::to_string(n) : "");
    auto moved = rename_no_replace(file, aside);
    if (moved) return aside;
    // Only EEXIST moves on to another name, and at most 100 names are tried.
    if (moved.error().code != EEXIST || n >= 100) return moved.error();
  }
}

}  // namespace qvcam::files
