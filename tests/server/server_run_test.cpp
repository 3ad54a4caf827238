#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../common/test_files.h"
#include "../kov/failure_capture.h"
#include "client.h"
#include "kov_except.h"
#include "server.h"
#include "test_port.h"

namespace {

class TestServer : public Server {
 public:
  explicit TestServer(const std::string& ini) : Server(Mode::Service) { iniPath = ini.c_str(); }
  Client* createClient() override { return nullptr; }
};

// Plain sessions, as the service runs them.
class SessionServer : public TestServer {
 public:
  using TestServer::TestServer;
  Client* createClient() override { return new Client; }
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
    EXPECT_EQ(std::string(e.what()),
              "Bind socket error (EADDRINUSE[-98]): address already in use, port " + std::to_string(taken.port));
  }
  // The signal watchers are closed: libuv has given the signals back, so no
  // handler can reach the server after it is gone.
  EXPECT_TRUE(defaultAction(SIGTERM));
  EXPECT_TRUE(defaultAction(SIGINT));
  for (const auto& line : log.lines()) EXPECT_EQ(line.second.find("Server started"), std::string::npos);
  // Nothing is left to finalise.
  server.finalizeServer();
}

// The log of a server running on another thread; the first WARN line that
// contains `failOn` throws std::bad_alloc instead of being written, as an
// allocation failure while the line is built would.
class ThreadLog {
 public:
  explicit ThreadLog(const char* failOn) {
    state() = State{failOn, {}};
    kov::SetLogWriter(&write);
  }
  ~ThreadLog() { kov::SetLogWriter(nullptr); }

  // Waits, within the safety time, for a line of `level` that contains `text`.
  static bool waitFor(kov::LogLevel level, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex());
        for (const auto& [l, t] : state().lines) {
          if (l == level && t.find(text) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  struct State {
    const char* failOn;
    std::vector<std::pair<kov::LogLevel, std::string>> lines;
  };
  static State& state() {
    static State s;
    return s;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static void write(kov::LogLevel level, const char* text) {
    std::lock_guard<std::mutex> lock(mutex());
    State& s = state();
    if (level == kov::WARN && s.failOn != nullptr && strstr(text, s.failOn) != nullptr) {
      s.failOn = nullptr;
      throw std::bad_alloc();
    }
    s.lines.emplace_back(level, text);
  }

  static constexpr int kSafetyMs = 30000;
};

// True when the peer at `fd` sees its connection end (an orderly end or a
// reset) within the safety time; what it reads before is skipped.
bool connectionEnds(int fd) {
  constexpr int kSafetyMs = 30000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
  char buffer[256];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

TEST(ServerRun, PeerWhoseMaskCheckFailsIsClosed) {
  service_test::ScratchDir dir;
  const service_test::TestPort reserved;
  const uint16_t port = reserved.value();
  const std::string ini = dir.file("deze.ini");
  service_test::writeFile(ini, "[common]\nclient_port=" + std::to_string(port) + "\nip_mask=10.0.0.*\n");

  ThreadLog log("refused");
  SessionServer server(ini);
  std::thread loop([&server] { server.run(); });
  ASSERT_TRUE(ThreadLog::waitFor(kov::INFO, "Server started on " + std::to_string(port)));

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_TRUE(connectionEnds(fd)) << "the refused peer stayed connected";
  close(fd);
  // The failure itself is reported.
  EXPECT_TRUE(ThreadLog::waitFor(kov::ERR, "std::bad_alloc"));

  server.triggerStop();
  loop.join();
  server.finalizeServer();
}

}  // namespace
