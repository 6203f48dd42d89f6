// Batches of queries split over threads of the module's own: the library
// itself starts none. Each thread takes one contiguous range of the batch.
#ifndef KORVIZ_PYTHON_BATCH_H
#define KORVIZ_PYTHON_BATCH_H

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>

namespace korviz::python {

namespace py = pybind11;

// Threads for a batch of `count` queries from the caller's `threads=`: None
// is 1 (the calling thread), 0 one per hardware thread; never more than
// count. ValueError for a negative number.
unsigned int ThreadsFor(const py::object& threads, std::size_t count);

// Runs work(begin, end) over [0, count) on `threads` threads (the calling one
// among them), with the GIL released: work must not touch Python objects.
// An exception thrown by any range is rethrown once all have ended.
void RunBatch(std::size_t count, unsigned int threads,
              const std::function<void(std::size_t, std::size_t)>& work);

} // namespace korviz::python

#endif
