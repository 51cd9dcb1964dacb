#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <deque>
#include <mutex>

namespace customer::sandbox {

// What one stand-in received, oldest first, so a test or a person can look. Only the latest
// kLimit entries are kept.
class Recorder {
 public:
  static constexpr std::size_t kLimit = 1000;

  void Add(boost::json::value entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    if (entries_.size() > kLimit) entries_.pop_front();
  }

  [[nodiscard]] boost::json::array List() const {
    std::lock_guard lock(mutex_);
    return boost::json::array(entries_.begin(), entries_.end());
  }

 private:
  mutable std::mutex mutex_;
  std::deque<boost::json::value> entries_;
};

}  // namespace customer::sandbox
