// Linked into the extension together with the static libstdc++ (see
// CMakeLists.txt). That libstdc++ was built on a C library that has
// arc4random (glibc 2.36), and std::random_device refers to it, so without
// this definition the module could not load on an older glibc. Nothing in
// the module uses std::random_device; the definition is still a correct one.

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool fill_from_urandom(void* out, std::size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, p + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return got == size;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) std::uint32_t arc4random() noexcept {
  std::uint32_t value;
  for (;;) {
    const ssize_t n = ::getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS && fill_from_urandom(&value, sizeof value)) return value;
    // Like the C library's own: there is no way to report failure.
    if (n < 0) std::abort();
  }
}
