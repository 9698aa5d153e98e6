/*
 * Sends a finished trace to each of its targets in the background. One coroutine closes and
 * compresses the trace on a worker thread, then starts one task per target on the caller's
 * executor and waits for them all. Each task prepares the upload, puts the bytes and reports the
 * outcome, so a failure at one target does not stop the others. Failures end in the log; the
 * caller gets no result.
 */
#include "runtime/turn_trace/upload.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <optional>
#include <utility>
#include <variant>

#include "backend/backend.hpp"
#include "core/log.hpp"
#include "core/sync/channel.hpp"
#include "runtime/turn_trace/compress.hpp"

namespace keshd::runtime::turn_trace {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "keshd::runtime::turn_trace";

// Closing and compressing a trace of up to 8 MiB is too slow for the
// daemon's own threads.
asio::thread_pool& blocking_pool() {
  // Built on first use. With a single thread, traces are closed and compressed one after another.
  static asio::thread_pool pool(1);
  return pool;
}

// The cloud holds this trace already.
bool is_conflict(const backend::BackendError& error) {
  const auto* provider = std::get_if<backend::error::backend_error::Provider>(&error.value());
  return provider != nullptr && provider->code == "conflict";
}

// Ends with the last target task: each holds a sender of this channel, and
// the receiver sees the channel close once all are gone.
using DoneSender = core::sync::Sender<bool>;

// The parameters are taken by value because the task runs on after the call that made it; they
// live in the coroutine's frame. The unnamed sender is released with that frame, also when the
// task throws.
asio::awaitable<void> upload_to_target(std::shared_ptr<backend::Backend> backend, std::string turn_id,
                                       TraceBlob blob, TraceTarget target, DoneSender /*held until done*/) {
  const backend::TurnTraceUpload upload{.session_id = target.session_id,
                                        .turn_id = turn_id,
                                        .message_id = target.message_id,
                                        .sha256 = blob.sha256,
                                        .size = blob.size};
  // Stays Failed unless the put succeeds, so a failed prepare and a failed put are both reported
  // with that status.
  backend::TurnTraceStatus status = backend::TurnTraceStatus::Failed;
  std::expected<std::string, backend::BackendError> address =
      co_await backend->prepare_turn_trace_upload(upload);
  if (address) {
    // The blob's body is shared and read-only, while the put is given a string to move from, so
    // each target makes its own copy.
    std::string body = *blob.body;
    std::expected<void, backend::BackendError> put =
        co_await backend->put_turn_trace_blob(*address, std::move(body));
    if (put) {
      status = backend::TurnTraceStatus::Uploaded;
    } else {
      log::warn(kLogTarget, "turn trace upload failed",
                {{"e", put.error().debug_string()}, {"session_id", target.session_id}, {"turn_id", turn_id}});
    }
  } else if (is_conflict(address.error())) {
    // With the trace already held, there is nothing to put and no status to report, so completion
    // is skipped too.
    co_return;
  } else {
    log::warn(
        kLogTarget, "turn trace prepare failed",
        {{"e", address.error().debug_string()}, {"session_id", target.session_id}, {"turn_id", turn_id}});
  }
  // Reached after failures as well as after a successful put, so the backend is told how the
  // upload ended.
  std::expected<void, backend::BackendError> completed =
      co_await backend->complete_turn_trace_upload(upload, status);
  if (!completed)
    log::warn(kLogTarget, "turn trace complete failed",
              {{"e", completed.error().debug_string()},
               {"session_id", target.session_id},
               {"turn_id", turn_id},
               {"status", std::string(backend::debug_name(status))}});
}

// Called when a spawned task ends; a null pointer means it ended normally. Rethrowing is how the
// message is read out of the exception pointer.
void log_task_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    log::error(kLogTarget, "turn trace upload task failed", {{"e", error.what()}});
  } catch (...) {
    log::error(kLogTarget, "turn trace upload task failed");
  }
}

using Compressed = std::expected<TraceBlob, std::string>;

// The blocking job: runs on the worker thread.
asio::awaitable<Compressed> finish_and_compress(TurnTrace trace) {
  // finish() may call the trace's clock and write to the log, so both can happen on the worker
  // thread.
  const std::string text = std::move(trace).finish();
  co_return compress_trace(text);
}

asio::awaitable<void> upload_trace(std::shared_ptr<backend::Backend> backend, TurnTrace trace,
                                   std::vector<TraceTarget> targets) {
  // Copied out now, because the trace is moved away below while the id is still needed for the
  // logs and the targets.
  const std::string turn_id = trace.turn_id();
  // The target tasks are started on this executor, so only the closing and compressing occupy the
  // worker thread.
  const asio::any_io_executor home = co_await asio::this_coro::executor;

  // Two layers of failure: no value at all means the job threw, while a value holding an error
  // means the compression itself reported one.
  std::optional<Compressed> compressed;
  std::string task_failure;
  try {
    compressed = co_await asio::co_spawn(blocking_pool().get_executor(),
                                         finish_and_compress(std::move(trace)), asio::use_awaitable);
  } catch (const std::exception& error) {
    task_failure = error.what();
  }
  if (!compressed) {
    log::warn(kLogTarget, "turn trace compression task failed", {{"e", task_failure}, {"turn_id", turn_id}});
    co_return;
  }
  if (!*compressed) {
    log::warn(kLogTarget, "turn trace compression failed",
              {{"e", compressed->error()}, {"turn_id", turn_id}});
    co_return;
  }

  // Nothing is sent through this channel; it serves only to show when the last sender is gone.
  std::pair<DoneSender, core::sync::Receiver<bool>> done = core::sync::channel<bool>(1);
  for (TraceTarget& target : targets)
    asio::co_spawn(home, upload_to_target(backend, turn_id, **compressed, std::move(target), done.first),
                   log_task_failure);
  // This coroutine's own sender has to go as well, or the channel would stay open and the wait
  // below would not end.
  done.first = DoneSender();
  co_await done.second.receive();  // none once every target has finished
}

}  // namespace

void spawn_trace_upload(const asio::any_io_executor& executor, std::shared_ptr<backend::Backend> backend,
                        TurnTrace trace, std::vector<TraceTarget> targets) {
  // Leaves early, so that no task is started and nothing is compressed when there is nobody to
  // send to or nothing to send.
  if (targets.empty() || trace.is_empty()) return;
  asio::co_spawn(executor, upload_trace(std::move(backend), std::move(trace), std::move(targets)),
                 log_task_failure);
}

}  // namespace keshd::runtime::turn_trace
