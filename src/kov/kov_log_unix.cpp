#include <syslog.h>

#include <atomic>

#include "kov_log.h"

namespace kov {

namespace {

// SysLogLevel to the system log's priorities.
constexpr int LEVELS[8] = {LOG_EMERG, LOG_ALERT, LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};

std::atomic<bool> sysLogInitialized{false};

}  // namespace

void initSysLog(const char* identity, SysLogLevel level) {
  setlogmask(LOG_UPTO(LEVELS[level]));
  openlog(identity, LOG_PID | LOG_NDELAY, LOG_USER);
  sysLogInitialized.store(true);
}

void writeSysLog(SysLogLevel level, const char* text) {
  if (!sysLogInitialized.load()) return;
  syslog(LEVELS[level], "%s", text != nullptr ? text : "");
}

}  // namespace kov
