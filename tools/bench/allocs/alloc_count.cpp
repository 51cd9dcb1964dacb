// Counts the heap allocations of the process it is preloaded into (LD_PRELOAD), for the
// benchmarks' allocations per request. Every allocation function of the C library is wrapped
// and handed on to the C library's own; the counts go to the file named by ALLOC_COUNT_FILE,
// rewritten every 20 ms by a thread of its own as one line:
//
//   allocations <n> frees <n> bytes <n>
//
// The counting costs an atomic increment per call, so CPU figures are measured without it.

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> frees{0};
std::atomic<std::uint64_t> bytes{0};

void Allocated(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(size, std::memory_order_relaxed);
}

// Writes without allocating: a fixed buffer, pwrite at offset 0, the rest of the old line
// blanked by the fixed width.
void* Reporter(void* path) {
  const int fd = ::open(static_cast<const char*>(path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return nullptr;
  char line[128];
  const timespec pause{0, 20'000'000};
  while (true) {
    const int n = std::snprintf(line, sizeof line, "allocations %20llu frees %20llu bytes %20llu\n",
                                static_cast<unsigned long long>(allocations.load()),
                                static_cast<unsigned long long>(frees.load()),
                                static_cast<unsigned long long>(bytes.load()));
    if (n > 0) (void)::pwrite(fd, line, static_cast<std::size_t>(n), 0);
    ::nanosleep(&pause, nullptr);
  }
}

__attribute__((constructor)) void StartReporter() {
  const char* path = std::getenv("ALLOC_COUNT_FILE");
  if (path == nullptr || *path == '\0') return;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Reporter, const_cast<char*>(path)) == 0) {
    pthread_detach(thread);
  }
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  Allocated(size);
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  Allocated(count * size);
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
  // A realloc is a new block as far as the allocator's work goes, and frees the old one.
  Allocated(size);
  if (pointer != nullptr) frees.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}

void free(void* pointer) {
  if (pointer != nullptr) frees.fetch_add(1, std::memory_order_relaxed);
  __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size) {
  Allocated(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  Allocated(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
  Allocated(size);
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return 12;  // ENOMEM
  *out = pointer;
  return 0;
}

}  // extern "C"
