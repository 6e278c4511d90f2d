// How the FUSE front reads each request as it arrives and answers INIT: the
// flags libfuse does not pass on.
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/cloud_files/fuse_front_internal.hpp"

namespace keltrove::platform::cloud_files::fuse_front {

// The kernel request the calling worker thread serves. Unlinking an open file
// and renaming over one both reach the file system as a rename to a hidden
// name; only the request tells a removal from a replacement.
thread_local std::uint32_t t_request = 0;

// With FUSE_HANDLE_KILLPRIV_V2 the kernel stops asking for a file's
// security.capability before each write (one round trip per write() less)
// and leaves it to the file system to clear set-user-ID and set-group-ID
// bits on a write or truncation by a program without CAP_FSETID. libfuse
// 3.14 can neither ask for it nor pass those requests' flags on, so the
// worker reads them here: the request's and the INIT reply's flags.
thread_local bool t_kill_suidgid = false;

namespace {

thread_local std::uint64_t t_init_offering_v2 = 0;  // the unique of an INIT that offers it

template <class T>
T field_at(const void* buf, std::size_t at) {
  T v;
  std::memcpy(&v, static_cast<const char*>(buf) + at, sizeof v);
  return v;
}

ssize_t read_request(int fd, void* buf, size_t len, void*) {
  const ssize_t n = ::read(fd, buf, len);
  t_request = 0;
  t_kill_suidgid = false;
  if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return n;
  const auto size = static_cast<std::size_t>(n);
  constexpr std::size_t body = sizeof(fuse_in_header);
  t_request = field_at<std::uint32_t>(buf, offsetof(fuse_in_header, opcode));
  switch (t_request) {
    case FUSE_WRITE:
      if (size >= body + offsetof(fuse_write_in, write_flags) + 4)
        t_kill_suidgid = field_at<std::uint32_t>(buf, body + offsetof(fuse_write_in, write_flags)) & FUSE_WRITE_KILL_SUIDGID;
      break;
    case FUSE_SETATTR:
      if (size >= body + offsetof(fuse_setattr_in, valid) + 4)
        t_kill_suidgid = field_at<std::uint32_t>(buf, body + offsetof(fuse_setattr_in, valid)) & FATTR_KILL_SUIDGID;
      break;
    case FUSE_OPEN:
      if (size >= body + offsetof(fuse_open_in, open_flags) + 4)
        t_kill_suidgid = field_at<std::uint32_t>(buf, body + offsetof(fuse_open_in, open_flags)) & FUSE_OPEN_KILL_SUIDGID;
      break;
    case FUSE_CREATE:  // of a name the kernel did not know was there (op_create)
      if (size >= body + offsetof(fuse_create_in, open_flags) + 4)
        t_kill_suidgid = field_at<std::uint32_t>(buf, body + offsetof(fuse_create_in, open_flags)) & FUSE_OPEN_KILL_SUIDGID;
      break;
    case FUSE_INIT:
      if (size >= body + offsetof(fuse_init_in, flags) + 4 &&
          (field_at<std::uint32_t>(buf, body + offsetof(fuse_init_in, flags)) & FUSE_HANDLE_KILLPRIV_V2))
        t_init_offering_v2 = field_at<std::uint64_t>(buf, offsetof(fuse_in_header, unique));
      break;
    default:
      break;
  }
  return n;
}

ssize_t write_reply(int fd, struct iovec* iov, int count, void*) {
  // libfuse answers INIT on the worker that read it, header then body.
  if (t_init_offering_v2 != 0 && count >= 2 && iov[0].iov_len == sizeof(fuse_out_header) &&
      iov[1].iov_len >= offsetof(fuse_init_out, flags) + 4) {
    const auto unique = field_at<std::uint64_t>(iov[0].iov_base, offsetof(fuse_out_header, unique));
    const auto error = field_at<std::int32_t>(iov[0].iov_base, offsetof(fuse_out_header, error));
    if (unique == t_init_offering_v2) {
      t_init_offering_v2 = 0;
      if (error == 0) {
        auto flags = field_at<std::uint32_t>(iov[1].iov_base, offsetof(fuse_init_out, flags));
        flags |= FUSE_HANDLE_KILLPRIV_V2;
        std::memcpy(static_cast<char*>(iov[1].iov_base) + offsetof(fuse_init_out, flags), &flags, sizeof flags);
      }
    }
  }
  return ::writev(fd, iov, count);
}

}  // namespace

const struct fuse_custom_io kRequestIo = {write_reply, read_request, nullptr, nullptr};

}  // namespace keltrove::platform::cloud_files::fuse_front
