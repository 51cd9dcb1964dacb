#pragma once

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"

namespace customer::testing {

// A structured logger whose entries are kept, parsed, for assertions on messages and fields.
class CapturedLog {
 public:
  CapturedLog() : entries_(std::make_shared<std::vector<boost::json::object>>()) {
    core::Logger::Options options;
    options.min_level = core::Level::kDebug;
    options.sink = [entries = entries_](std::string_view line) {
      entries->push_back(boost::json::parse(line).as_object());
    };
    logger_ = std::make_shared<core::Logger>(std::move(options));
  }

  [[nodiscard]] const core::LoggerPtr& Logger() const { return logger_; }
  [[nodiscard]] const std::vector<boost::json::object>& Entries() const { return *entries_; }

  [[nodiscard]] std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& entry : *entries_) messages.emplace_back(entry.at("msg").as_string());
    return messages;
  }

  // The fields of the first entry with this message (level, ts, caller and msg left out), or
  // null when there is none.
  [[nodiscard]] boost::json::value FieldsOf(std::string_view msg) const {
    for (const auto& entry : *entries_) {
      if (entry.at("msg").as_string() != msg) continue;
      boost::json::object fields;
      for (const auto& [key, value] : entry) {
        if (key == "level" || key == "ts" || key == "caller" || key == "msg") continue;
        fields[key] = value;
      }
      return fields;
    }
    return nullptr;
  }

  [[nodiscard]] std::string LevelOf(std::string_view msg) const {
    for (const auto& entry : *entries_) {
      if (entry.at("msg").as_string() == msg) return std::string(entry.at("level").as_string());
    }
    return {};
  }

 private:
  std::shared_ptr<std::vector<boost::json::object>> entries_;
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
