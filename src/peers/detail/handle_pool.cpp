#include "peers/detail/handle_pool.h"

#include <utility>

namespace customer::peers::detail {
namespace {

// The peer and, when a GET follows a redirect elsewhere, the place it led to.
constexpr long kMaxConnectionsPerHandle = 2;

}  // namespace

std::unique_ptr<PooledHandle> PooledHandle::Create() {
  std::unique_ptr<PooledHandle> handle(new PooledHandle());
  handle->easy_.reset(curl_easy_init());
  handle->multi_.reset(curl_multi_init());
  if (!handle->easy_ || !handle->multi_ ||
      curl_multi_setopt(handle->multi_.get(), CURLMOPT_MAXCONNECTS, kMaxConnectionsPerHandle) !=
          CURLM_OK) {
    return nullptr;
  }
  return handle;
}

PooledHandle::~PooledHandle() {
  tls_call_ = nullptr;
  // The easy handle goes first: the multi handle closes the connections it still holds.
  easy_.reset();
  multi_.reset();
}

void PooledHandle::Reset() noexcept {
  tls_call_ = nullptr;
  curl_easy_reset(easy_.get());
}

HandlePool& HandlePool::Shared() {
  static auto* pool = new HandlePool();
  return *pool;
}

std::unique_ptr<PooledHandle> HandlePool::Take(const std::string& peer) {
  {
    core::MutexLock lock(mutex_);
    if (auto found = idle_.find(peer); found != idle_.end() && !found->second.empty()) {
      auto handle = std::move(found->second.back());
      found->second.pop_back();
      return handle;
    }
  }
  return PooledHandle::Create();
}

void HandlePool::Give(const std::string& peer, std::unique_ptr<PooledHandle> handle) {
  // Whatever is not kept is freed after the lock is released: freeing closes connections.
  std::vector<std::unique_ptr<PooledHandle>> surplus;
  {
    core::MutexLock lock(mutex_);
    auto found = idle_.find(peer);
    if (found == idle_.end()) {
      if (idle_.size() >= kMaxPeers) {
        // Peers come from the configuration, so this is rare; any other peer makes room.
        surplus = std::move(idle_.begin()->second);
        idle_.erase(idle_.begin());
      }
      found = idle_.emplace(peer, std::vector<std::unique_ptr<PooledHandle>>{}).first;
    }
    if (found->second.size() < kMaxIdlePerPeer) {
      found->second.push_back(std::move(handle));
    } else {
      surplus.push_back(std::move(handle));
    }
  }
}

HandleLease::HandleLease(std::string peer)
    : peer_(std::move(peer)), handle_(HandlePool::Shared().Take(peer_)) {}

HandleLease::~HandleLease() {
  if (!handle_ || !keep_) return;
  handle_->Reset();
  HandlePool::Shared().Give(peer_, std::move(handle_));
}

}  // namespace customer::peers::detail
