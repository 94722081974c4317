/*
 * Holds one non-owning executor pointer per thread; installing one leaves other threads' pointers
 * unchanged.
 */
#include "runtime/executor.h"

namespace tarnwick {
namespace {
thread_local Executor* current_executor = nullptr;
}  // namespace

Executor* CurrentExecutor() noexcept { return current_executor; }
void SetCurrentExecutor(Executor* executor) noexcept { current_executor = executor; }

}  // namespace tarnwick
