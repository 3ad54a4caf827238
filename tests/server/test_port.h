// A TCP port for one test's service, held from construction until the
// object goes.
//
// A port bound once with port 0 and released can be handed out again at
// once: to another test's service, or as the local end of some loopback
// connection, and the service then fails to listen. This one is taken below
// the kernel's range for such ports, so no connect() and no bind(0) gets it,
// and a lock file kept open for the object's life keeps every other test
// process on the machine off it. It is handed out only while nothing at all
// holds it, so that a test may bind it without SO_REUSEADDR.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace service_test {

class TestPort {
 public:
  TestPort() {
    const uint16_t first = kLowest;
    const uint16_t end = ephemeralStart();
    if (end <= first) throw std::runtime_error("no port range below the ephemeral ports");
    const std::filesystem::path locks = lockFolder();
    const uint32_t count = end - first;
    const uint32_t start = std::random_device{}() % count;
    for (uint32_t i = 0; i < count; ++i) {
      const auto candidate = static_cast<uint16_t>(first + (start + i) % count);
      if (take(locks, candidate)) return;
    }
    throw std::runtime_error("no free test port");
  }
  ~TestPort() { close(lock_); }
  TestPort(const TestPort&) = delete;
  TestPort& operator=(const TestPort&) = delete;

  uint16_t value() const { return port_; }

  // Whether any listener can take the port on every interface: also one
  // without SO_REUSEADDR, as a test's holder socket is, which a connection
  // of an earlier test that still holds the port (in TIME_WAIT) would
  // refuse. The service's own listener would not mind such connections.
  static bool isFree(uint16_t candidate) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(candidate);
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(s, 1) == 0;
    close(s);
    return ok;
  }

 private:
  // Well above the ports of the machine's own services.
  static constexpr uint16_t kLowest = 20000;

  static uint16_t ephemeralStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 32768;
    range >> low;
    return static_cast<uint16_t>(low);
  }

  // One folder per user, so that another user's folder cannot refuse us.
  static std::filesystem::path lockFolder() {
    const auto folder = std::filesystem::temp_directory_path() / ("deze_test_ports_" + std::to_string(getuid()));
    std::filesystem::create_directories(folder);
    return folder;
  }

  // Locks the candidate, then checks that nothing holds it.
  bool take(const std::filesystem::path& locks, uint16_t candidate) {
    const std::string name = (locks / std::to_string(candidate)).string();
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !isFree(candidate)) {
      close(fd);
      return false;
    }
    lock_ = fd;
    port_ = candidate;
    return true;
  }

  int lock_ = -1;
  uint16_t port_ = 0;
};

}  // namespace service_test
