// A runnable that reports a fixed queue priority for another runnable, which it runs.
#ifndef KELCOM_THREADS_PRIORITYRUNNABLE_H_
#define KELCOM_THREADS_PRIORITYRUNNABLE_H_

#include <stdint.h>

#include <utility>

#include "kelcom/threads/RunnableBase.h"

namespace halvane {

class PriorityRunnable final : public PriorityRunnableBase {
 public:
  PriorityRunnable(RefPtr<bqIRunnable>&& aRunnable, uint32_t aPriority)
      : PriorityRunnableBase(aPriority), mRunnable(std::move(aRunnable)) {}
  bqresult Run() override { return mRunnable ? mRunnable->Run() : BQ_OK; }

 private:
  ~PriorityRunnable() override = default;
  RefPtr<bqIRunnable> mRunnable;
};

}  // namespace halvane

#endif  // KELCOM_THREADS_PRIORITYRUNNABLE_H_
