#include "kov_arc.h"

namespace kov {

RcObject::~RcObject() = default;

void RcObject::release() noexcept {
  // acq_rel: the deleting thread must see every other holder's writes.
  if (_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace kov
