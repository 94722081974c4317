#include <memory>
#include <utility>  // before Asio

#include "db/database.h"
#include "runtime/io_runtime.h"

namespace tarnwick::db {
namespace {

Task<Status> SelectOne(std::shared_ptr<Database> handle) {
  auto answered = co_await handle->Query("SELECT 1", {});
  // The handle's connections belong to this loop: the last reference goes while it runs.
  handle.reset();
  if (!answered) co_return Fail(std::move(answered).error());
  co_return Status{};
}

}  // namespace

Status CheckConnection(std::string_view driver, ConnectionSettings settings, PoolOptions options) {
  options.connections_per_thread = 1;
  auto handle = Open(driver, std::move(settings), options);
  if (!handle) return Fail(std::move(handle).error());
  runtime::IoThread io;
  io.Start();
  return io.RunBlocking(SelectOne(std::move(*handle)));
}

}  // namespace tarnwick::db
