#include "kov_nio.h"

#include <cstring>

namespace kov {

NioReader::~NioReader() = default;

Buffer::~Buffer() = default;

NioQueueReader::~NioQueueReader() {
  delete _buff;
  while (Buffer* b = queue.poll()) delete b;
}

void NioQueueReader::advance() {
  delete _buff;
  _buff = queue.poll();
}

void NioQueueReader::read(void* dst, unsigned len) {
  auto* out = static_cast<uint8_t*>(dst);
  while (len != 0) {
    // Blocks with nothing left, empty ones included, are passed over.
    if (_buff == nullptr || _buff->pos == _buff->end) advance();
    KOV_ASSERT(_buff);
    uint32_t n = _buff->end - _buff->pos;
    if (n > len) {
      if (out != nullptr) std::memcpy(out, _buff->buff() + _buff->pos, len);
      _buff->pos += len;
      unread -= len;
      return;
    }
    if (out != nullptr && n != 0) {
      std::memcpy(out, _buff->buff() + _buff->pos, n);
      out += n;
    }
    // The exhausted block stays until the next read, peek or the destructor.
    _buff->pos = _buff->end;
    unread -= n;
    len -= n;
  }
}

Buffer* NioQueueReader::peek() {
  if (_buff != nullptr && _buff->pos != _buff->end) return _buff;
  advance();
  return _buff;
}

}  // namespace kov
