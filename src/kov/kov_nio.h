// Non-blocking byte sources over blocks received one after another: the
// interface kov::NioReader, the intrusive FIFO kov::Queue, the received block
// kov::Buffer and kov::NioQueueReader, which reads across a queue of blocks
// without ever copying or joining them.
//
// Nothing here locks: a reader belongs to one connection and is used from the
// thread of its event loop only.
#pragma once

#include <cstdint>

#include "kov_assert.h"

namespace kov {

// A byte source that never blocks. A caller takes only what `has` promised.
class NioReader {
 public:
  virtual ~NioReader();
  // Takes exactly `len` bytes from the front: copied to `dst`, or dropped
  // when `dst` is null.
  virtual void read(void* dst, unsigned len) = 0;
  // True when at least `len` bytes can be taken now.
  virtual bool has(unsigned len) = 0;
};

// Intrusive singly linked FIFO of T, which derives from Queue<T>::Item. The
// queue does not own its items.
template <class T>
struct Queue {
  struct Item {
    // Null for the last item and for an item in no queue.
    T* next = nullptr;
  };

  T* head = nullptr;
  T* tail = nullptr;

  // Appends `e`, which must be in no queue.
  void offer(T* e) {
    KOV_ASSERT(!e->next);
    if (head != nullptr) {
      tail->next = e;
    } else {
      head = e;
    }
    tail = e;
  }

  // Takes the first item off the queue; null when it is empty.
  T* poll() {
    T* e = head;
    if (e == nullptr) return nullptr;
    head = e->next;
    if (head == nullptr) tail = nullptr;
    e->next = nullptr;
    return e;
  }
};

// One received block; its unread bytes are buff() + pos up to buff() + end.
class Buffer : public Queue<Buffer>::Item {
 public:
  virtual ~Buffer();
  // Makes the block ready for filling again.
  virtual void clear() = 0;
  // The block's first byte.
  virtual uint8_t* buff() = 0;

  uint32_t pos = 0;
  uint32_t end = 0;
};

// Reads across a queue of received blocks. Owns every block appended to it
// and deletes each one once it has been read through (or on destruction).
class NioQueueReader : protected NioReader {
 public:
  NioQueueReader() = default;
  NioQueueReader(const NioQueueReader&) = delete;
  NioQueueReader& operator=(const NioQueueReader&) = delete;
  ~NioQueueReader() override;

  // Takes ownership of `b` and queues its bytes from pos to end; O(1).
  // More than 4,294,967,295 queued bytes fail the assertion
  // "unread <= UINT32_MAX - count", and the caller keeps `b`.
  void append(Buffer* b) {
    uint32_t count = b->end - b->pos;
    KOV_ASSERT_TEXT(unread <= UINT32_MAX - count, "unread <= UINT32_MAX - count");
    queue.offer(b);
    unread += count;
  }

  // Bytes from fewer than `len` queued fail the assertion "_buff"; what was
  // copied before that is gone. O(blocks crossed).
  void read(void* dst, unsigned len) override;
  // A comparison with the running count; O(1).
  bool has(unsigned len) override { return unread >= len; }

  // The block being read while it holds bytes; else the next queued block
  // (null when there is none), which need not hold bytes. An exhausted block
  // is deleted here.
  Buffer* peek();

  // The block that received bytes last: the queue's tail, else the block
  // being read; null when there is none. O(1).
  Buffer* newest() const { return queue.tail != nullptr ? queue.tail : _buff; }
  // Queues `count` bytes that were written behind the newest block's end:
  // its end and the unread count grow by them. O(1).
  void extendNewest(uint32_t count) {
    Buffer* b = newest();
    KOV_ASSERT(b);
    KOV_ASSERT_TEXT(unread <= UINT32_MAX - count, "unread <= UINT32_MAX - count");
    b->end += count;
    unread += count;
  }

  // Bytes queued and not yet read; O(1).
  uint32_t unreadBytes() const { return unread; }
  // Calls `f` with each block held, the one being read first; O(blocks).
  template <class F>
  void forEachBlock(F&& f) const {
    if (_buff != nullptr) f(*_buff);
    for (const Buffer* b = queue.head; b != nullptr; b = b->next) f(*b);
  }

 private:
  // Deletes `_buff` and takes the queue's head in its place.
  void advance();

  // Blocks not yet started, oldest first.
  Queue<Buffer> queue;
  // The block being read, already off the queue.
  Buffer* _buff = nullptr;
  // Unread bytes in _buff and every queued block.
  uint32_t unread = 0;
};

}  // namespace kov
