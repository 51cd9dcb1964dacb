#pragma once

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"

namespace customer::testing {

// A structured logger whose lines are kept for assertions; safe to write from many threads.
class LockedLog {
 public:
  LockedLog() : state_(std::make_shared<State>()) {
    core::Logger::Options options;
    options.min_level = core::Level::kDebug;
    options.sink = [state = state_](std::string_view line) {
      std::lock_guard lock(state->mutex);
      state->lines.emplace_back(line);
    };
    logger_ = std::make_shared<core::Logger>(std::move(options));
  }

  [[nodiscard]] const core::LoggerPtr& Logger() const { return logger_; }

  [[nodiscard]] std::vector<std::string> Lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  [[nodiscard]] std::vector<boost::json::object> Entries() const {
    std::vector<boost::json::object> entries;
    for (const auto& line : Lines()) entries.push_back(boost::json::parse(line).as_object());
    return entries;
  }
  [[nodiscard]] std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& entry : Entries()) messages.emplace_back(entry.at("msg").as_string());
    return messages;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  core::LoggerPtr logger_;
};

}  // namespace customer::testing
