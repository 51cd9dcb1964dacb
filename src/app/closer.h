#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

namespace customer::app {

// An ordered list of shutdown steps run within one deadline.
class Closer {
 public:
  using Callback = std::function<core::Status(const core::Context&)>;
  using EasyCallback = std::function<void()>;

  void Add(Callback callback);
  // Runs every step in the order added on a worker, each with the same context. A failing
  // step is printed with its position and the rest still run. Returns an error only when the
  // context ends first; the worker then goes on with the remaining steps.
  [[nodiscard]] core::Status Close(const core::Context& ctx);
  // A step that runs `callback` and always reports success.
  [[nodiscard]] static Callback Wrap(EasyCallback callback);

 private:
  core::Mutex mutex_;
  // Shared with the worker so a worker outliving a timed-out Close still reads valid steps.
  std::shared_ptr<std::vector<Callback>> callbacks_ GUARDED_BY(mutex_) =
      std::make_shared<std::vector<Callback>>();
};

}  // namespace customer::app
