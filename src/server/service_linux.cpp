/*
 * Builds the server on the stack, so its destructor still finalises it when run() throws.
 */
#include "service_linux.h"

#include "app_server.h"

void serviceRun(const CommandLineArgs&) {
  AppServer server(Server::Mode::Service);
  server.run();
  server.finalizeServer();
}
