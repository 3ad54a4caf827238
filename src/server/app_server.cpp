/*
 * Gives the base server a new heap Client per call.
 */
#include "app_server.h"

#include "client.h"

Client* AppServer::createClient() { return new Client(); }
