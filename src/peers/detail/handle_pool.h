#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "peers/detail/curl_handles.h"

// The libcurl handles that HTTP peer calls borrow, kept per peer so that calls reuse their
// connections (and the DNS and TLS session caches) instead of opening new ones.
namespace customer::peers::detail {

// One easy handle with the multi handle that drives it. The multi handle owns the connection
// cache, so the connections of a call stay open for the next call on the same pair.
class PooledHandle {
 public:
  // A new pair, or nothing when libcurl cannot make one.
  [[nodiscard]] static std::unique_ptr<PooledHandle> Create();
  ~PooledHandle();
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;

  [[nodiscard]] CURL* Easy() const noexcept { return easy_.get(); }
  [[nodiscard]] CURLM* Multi() const noexcept { return multi_.get(); }

  // A connection outlives the call that opened it, so its TLS callbacks cannot hold that
  // call's state; they hold this slot, which points at the call in flight, or at nothing.
  void*& TLSSlot() noexcept { return tls_call_; }

  // Back to the state of a fresh handle, connections and caches kept: no option, header or
  // pointer of the previous call survives.
  void Reset() noexcept;

 private:
  PooledHandle() = default;
  void* tls_call_ = nullptr;
  EasyPtr easy_;
  MultiPtr multi_;
};

// Idle handles by peer (scheme, host and port), bounded per peer and in peers. A handle is
// used by one call at a time; taking and giving back are safe from any thread.
class HandlePool {
 public:
  static constexpr std::size_t kMaxIdlePerPeer = 8;
  static constexpr std::size_t kMaxPeers = 32;

  // The pool of the process; never destroyed, so no call can outlive it at exit.
  static HandlePool& Shared();

  // An idle handle of `peer`, or a new one; nothing when none can be made.
  [[nodiscard]] std::unique_ptr<PooledHandle> Take(const std::string& peer);
  // Keeps a handle whose call succeeded, already reset, for the next call to `peer`; freed
  // instead when the peer has enough idle handles.
  void Give(const std::string& peer, std::unique_ptr<PooledHandle> handle);

 private:
  core::Mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<PooledHandle>>> idle_ GUARDED_BY(mutex_);
};

// A handle borrowed for one call. It goes back to the pool only when the call marked it
// reusable; a handle whose call failed is freed with its connections.
class HandleLease {
 public:
  explicit HandleLease(std::string peer);
  ~HandleLease();
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  // Nothing when no handle could be made.
  [[nodiscard]] PooledHandle* Get() const noexcept { return handle_.get(); }
  void KeepForReuse() noexcept { keep_ = true; }

 private:
  std::string peer_;
  std::unique_ptr<PooledHandle> handle_;
  bool keep_ = false;
};

}  // namespace customer::peers::detail
