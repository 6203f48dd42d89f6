#include "Batch.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace korviz::python {

unsigned int ThreadsFor(const py::object& threads, std::size_t count) {
  long long wanted = 1;
  if (!threads.is_none()) {
    if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads))
      throw py::type_error("threads: expected None or an int");
    // Counts up to kMaxThreadsAsked are taken (and capped below at what
    // helps); beyond, however large, refused as the value they are.
    constexpr long long kMaxThreadsAsked = 1 << 16;
    int overflow = 0;
    wanted = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && wanted < 0))
      throw py::value_error("threads: " + py::str(threads).cast<std::string>() + " is negative");
    if (overflow > 0 || wanted > kMaxThreadsAsked)
      throw py::value_error("threads: " + py::str(threads).cast<std::string>() + " is more than " +
                            std::to_string(kMaxThreadsAsked));
    if (wanted == 0)
      wanted = std::max(1u, std::thread::hardware_concurrency());
  }
  if (static_cast<unsigned long long>(wanted) > count)
    wanted = static_cast<long long>(count);
  return static_cast<unsigned int>(std::max(1LL, std::min(wanted, 1024LL)));
}

void RunBatch(std::size_t count, unsigned int threads,
              const std::function<void(std::size_t, std::size_t)>& work) {
  py::gil_scoped_release release;
  if (threads <= 1 || count < 2) {
    work(0, count);
    return;
  }
  std::exception_ptr failure;
  std::mutex failureLock;
  auto run = [&](std::size_t begin, std::size_t end) {
    try {
      work(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> hold(failureLock);
      if (!failure)
        failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  // Range t is [count t / threads, count (t + 1) / threads): as even as whole
  // queries allow; the calling thread takes the first.
  auto bound = [&](unsigned int t) { return count / threads * t + count % threads * t / threads; };
  unsigned int started = 1;
  try {
    for (; started < threads; ++started)
      pool.emplace_back(run, bound(started), bound(started + 1));
  } catch (const std::system_error&) {
    // No more threads to be had: the calling thread takes the ranges left.
  }
  run(bound(0), bound(1));
  for (unsigned int t = started; t < threads; ++t)
    run(bound(t), bound(t + 1));
  for (std::thread& thread : pool)
    thread.join();
  if (failure)
    std::rethrow_exception(failure);
}

} // namespace korviz::python
