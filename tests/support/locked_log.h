#pragma once

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"

namespace customer::testing {

// The one log capture of the tests: a structured logger whose lines are kept for assertions,
// safe to write from many threads (servers, workers and background writes log while a test
// reads).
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

  // The first entry with this message, or null.
  [[nodiscard]] boost::json::value Find(std::string_view msg) const {
    for (auto& entry : Entries()) {
      if (entry.at("msg").as_string() == msg) return std::move(entry);
    }
    return nullptr;
  }
  // The fields of the first entry with this message (level, ts, caller and msg left out), or
  // null when there is none.
  [[nodiscard]] boost::json::value FieldsOf(std::string_view msg) const {
    const auto entry = Find(msg);
    if (!entry.is_object()) return nullptr;
    boost::json::object fields;
    for (const auto& key : FieldKeys(entry)) fields[key] = entry.at(key);
    return fields;
  }
  // The level of the first entry with this message, empty when there is none.
  [[nodiscard]] std::string LevelOf(std::string_view msg) const {
    const auto entry = Find(msg);
    return entry.is_object() ? std::string(entry.at("level").as_string()) : std::string();
  }
  // The keys of an entry after level, ts, caller and msg, in written order.
  [[nodiscard]] static std::vector<std::string> FieldKeys(const boost::json::value& entry) {
    std::vector<std::string> keys;
    if (!entry.is_object()) return keys;
    for (const auto& [key, value] : entry.as_object()) {
      if (key == "level" || key == "ts" || key == "caller" || key == "msg") continue;
      keys.emplace_back(key);
    }
    return keys;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  core::LoggerPtr logger_;
};

// Collects the plain standard-error logger's lines while it lives.
class CapturedPlainLog {
 public:
  CapturedPlainLog() {
    core::SetPlainLogSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~CapturedPlainLog() { core::SetPlainLogSink(nullptr); }
  CapturedPlainLog(const CapturedPlainLog&) = delete;
  CapturedPlainLog& operator=(const CapturedPlainLog&) = delete;

  // True when a line ends with `text` (each line starts with a date and time).
  [[nodiscard]] bool HasLineEndingWith(std::string_view text) const {
    for (const auto& line : lines_) {
      if (std::string_view(line).ends_with(text)) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace customer::testing
