/* KORVizPtrList: a growable array of non-owning pointers.
 *
 * Ownership: the list owns only its slot array (malloc/realloc/free). It never
 * deletes an item; whoever takes an item out releases it. A null item is stored
 * like any other.
 *
 * Threading: no locks; a list is used by one thread at a time.
 *
 * The field order and widths are part of the library's binary interface:
 * KORVizOctree::GetLevels and KORVizOctreeIterator::GetChildIterators hand lists
 * across the library boundary, and both sides read them with the inline Size
 * and Get below. Every operation is inline; none is exported. */
#ifndef KORVIZ_PTR_LIST_H
#define KORVIZ_PTR_LIST_H

#include <cstddef>
#include <cstdlib>
#include <new>

template <class T> class KORVizPtrList {
public:
  KORVizPtrList() : count(0), growBy(10), capacity(0), items(0) {}
  ~KORVizPtrList() { Reset(); }

  KORVizPtrList(const KORVizPtrList&) = delete;
  KORVizPtrList& operator=(const KORVizPtrList&) = delete;

  int Size() const { return count; }

  /* The item in slot index, or null for an index outside 0..Size()-1. */
  T* Get(int index) const { return (index >= 0 && index < count) ? items[index] : 0; }

  /* Grows the slot array by growBy slots when it is full. A failed malloc or
   * realloc throws std::bad_alloc and leaves the list as it was, as a failed
   * operator new would. Built without exceptions, it ends the program with
   * std::abort instead, as operator new then does: the append never goes on
   * without its slot. */
  void Append(T* item) {
    if (count >= capacity) {
      const int grown = capacity + growBy;
      const std::size_t bytes = static_cast<std::size_t>(grown) * sizeof(T*);
      void* slots = items ? std::realloc(items, bytes) : std::malloc(bytes);
      if (!slots) {
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
        throw std::bad_alloc();
#else
        std::abort();
#endif
      }
      items = static_cast<T**>(slots);
      capacity = grown;
    }
    items[count] = item;
    ++count;
  }

  /* Takes the last item out; the slot array keeps its size. Null when empty. */
  T* RemoveLast() {
    if (count == 0)
      return 0;
    --count;
    return items[count];
  }

  /* Takes the item at index out and closes the gap, lowest slot first. */
  T* RemoveAt(int index) {
    if (index < 0 || index >= count)
      return 0;
    T* item = items[index];
    for (int j = index; j < count - 1; ++j)
      items[j] = items[j + 1];
    --count;
    return item;
  }

  /* Releases the slot array; the items themselves are not touched. */
  void Reset() {
    if (items)
      std::free(items);
    items = 0;
    count = 0;
    capacity = 0;
  }

protected:
  int count;    /* items in slots 0..count-1 */
  int growBy;   /* growth step in slots; always 10 */
  int capacity; /* slots in the slot array; a multiple of growBy */
  T** items;    /* the slot array; null while capacity is 0 */
};

#endif
