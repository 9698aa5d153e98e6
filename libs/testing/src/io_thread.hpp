#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <thread>

namespace quorval::testing {

// An io_context running on its own thread until the owner goes away. Whatever
// is still pending then (accept loops, open connections and their coroutines)
// is destroyed with the context, so owners declare this member last.
class IoThread {
 public:
  IoThread() : work_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~IoThread() {
    context_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Completion handler for co_spawn: a fixture coroutine that ends by an
// exception is a bug in the fixture, so it is printed where the test log shows it.
void report_exception(std::exception_ptr error);

}  // namespace quorval::testing
