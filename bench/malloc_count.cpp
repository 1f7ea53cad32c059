// LD_PRELOAD shim that counts heap allocations (malloc, calloc, realloc,
// aligned_alloc, posix_memalign, memalign); operator new reaches them too.
// On SIGUSR2 it writes the count so far as one decimal line to the file named
// by MALLOC_COUNT_FILE, so a benchmark reads it before and after a load and
// divides by the requests answered meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// One padded counter per thread, so that counting adds no contention.
constexpr std::size_t kSlots = 512;
struct alignas(64) Slot {
  std::atomic<std::uint64_t> count{0};
};
Slot slots[kSlots];
std::atomic<std::size_t> nextSlot{0};

void Count() {
  thread_local Slot* slot = &slots[nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots];
  slot->count.fetch_add(1, std::memory_order_relaxed);
}

void Dump(int) {
  const char* path = std::getenv("MALLOC_COUNT_FILE");
  if (path == nullptr) return;
  std::uint64_t total = 0;
  for (const auto& slot : slots) total += slot.count.load(std::memory_order_relaxed);
  char text[24];
  char* end = text + sizeof text;
  char* p = end;
  *--p = '\n';
  do {
    *--p = static_cast<char>('0' + total % 10);
    total /= 10;
  } while (total > 0);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto written = ::write(fd, p, static_cast<std::size_t>(end - p));
  ::close(fd);
}

[[gnu::constructor]] void Install() {
  struct sigaction action = {};
  action.sa_handler = Dump;
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
  Count();
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) noexcept {
  Count();
  return __libc_realloc(block, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  Count();
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

}  // extern "C"
