#include "kov_mutex_unix.h"

namespace kov {

Mutex::Mutex([[maybe_unused]] const char* name) : original_this(this) {
  // Shared by every mutex and never destroyed, so mutexes made during exit
  // still get a valid attribute.
  static pthread_mutexattr_t ma;
  static const bool ma_ready = [] {
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
    return true;
  }();
  (void)ma_ready;
  pthread_mutex_init(&mutex, &ma);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex); }

Condition::Condition() { pthread_cond_init(&cond, nullptr); }

Condition::~Condition() { pthread_cond_destroy(&cond); }

}  // namespace kov
