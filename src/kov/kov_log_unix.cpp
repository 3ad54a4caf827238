#include <syslog.h>

#include <atomic>
#include <cstdint>
#include <iterator>

#include "kov_log.h"

namespace kov {

namespace {

// SysLogLevel to the system log's priorities.
constexpr int LEVELS[8] = {LOG_EMERG, LOG_ALERT, LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};

std::atomic<bool> sysLogInitialized{false};

// An unknown level gets the least severe priority rather than a made-up one.
int priorityOf(SysLogLevel level) {
  // Negative values wrap past the end of the table.
  const auto index = static_cast<uint32_t>(level);
  return index < std::size(LEVELS) ? LEVELS[index] : LOG_DEBUG;
}

}  // namespace

void initSysLog(const char* identity, SysLogLevel level) {
  setlogmask(LOG_UPTO(priorityOf(level)));
  openlog(identity, LOG_PID | LOG_NDELAY, LOG_USER);
  sysLogInitialized.store(true);
}

void writeSysLog(SysLogLevel level, const char* text) {
  if (!sysLogInitialized.load()) return;
  syslog(priorityOf(level), "%s", text != nullptr ? text : "");
}

}  // namespace kov
