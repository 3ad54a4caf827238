#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "../common/test_files.h"
#include "../kov/failure_capture.h"
#include "kov_except.h"
#include "server.h"

namespace {

class TestServer : public Server {
 public:
  explicit TestServer(const std::string& ini) : Server(Mode::Service) { iniPath = ini.c_str(); }
  Client* createClient() override { return nullptr; }
};

// A listening socket on every interface; its port is taken.
class TakenPort {
 public:
  TakenPort() : fd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
    port = ntohs(address.sin_port);
  }
  ~TakenPort() { close(fd); }

  int fd;
  uint16_t port = 0;
};

bool defaultAction(int signum) {
  struct sigaction current {};
  sigaction(signum, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(ServerRun, FailedSetUpReportsThePortAndReleasesItsHandles) {
  ASSERT_TRUE(defaultAction(SIGTERM));
  ASSERT_TRUE(defaultAction(SIGINT));
  service_test::ScratchDir dir;
  TakenPort taken;
  const std::string ini = dir.file("deze.ini");
  service_test::writeFile(ini, "[common]\nclient_port=" + std::to_string(taken.port) + "\n");

  kov_test::LogCapture log;
  TestServer server(ini);
  try {
    server.run();
    FAIL() << "ran on a taken port";
  } catch (const kov::Exception& e) {
    EXPECT_STREQ(e.what(), "Bind socket error (EADDRINUSE[-98]): address already in use");
  }
  // The signal watchers are closed: libuv has given the signals back, so no
  // handler can reach the server after it is gone.
  EXPECT_TRUE(defaultAction(SIGTERM));
  EXPECT_TRUE(defaultAction(SIGINT));
  for (const auto& line : log.lines()) EXPECT_EQ(line.second.find("Server started"), std::string::npos);
  // Nothing is left to finalise.
  server.finalizeServer();
}

}  // namespace
