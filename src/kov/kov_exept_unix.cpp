#include <cerrno>
#include <cstring>

#include "kov_except.h"

namespace kov {

namespace {

// Large enough for every text of the system library.
constexpr size_t kErrorTextSize = 256;

}  // namespace

LastError::LastError(const char* context) : LastError(static_cast<uint32_t>(errno), context) {}

void LastError::Format(uint32_t code, StringBuffer& out) {
  switch (code) {
    case ENOENT:
      out.Append("Нет такого файла или каталога");
      return;
    case EIO:
      out.Append("Ошибка ввода/вывода");
      return;
    default:
      break;
  }
  // strerror may share one buffer between threads; the GNU strerror_r
  // returns either our buffer or a static text.
  char buffer[kErrorTextSize];
  out.Append(strerror_r(static_cast<int>(code), buffer, sizeof buffer));
}

void LastError::FormatLastError(StringBuffer& out) { Format(static_cast<uint32_t>(errno), out); }

}  // namespace kov
