// The service's own server: plain Client sessions, the base commands.
#pragma once

#include "server.h"

class AppServer : public Server {
 public:
  explicit AppServer(Mode mode) : Server(mode) {}

  Client* createClient() override;
};
