// The harness ends the service it started however a test ends: a test that
// forgets to stop it, a fatal assertion failing in a helper, an exception,
// a test that starts it again, or a test binary that is killed outright.
// Each case runs in a child process with a scratch folder of its own as its
// temporary folder; afterwards no process may run from that folder.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "test_port.h"

namespace {

using namespace e2e;

// The processes whose executable lies under `folder`.
std::vector<pid_t> RunningFrom(const std::string& folder) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::error_code error;
    const std::string exe = std::filesystem::read_symlink("/proc/" + std::string(entry->d_name) + "/exe", error);
    if (!error && StartsWith(exe, folder + "/")) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Waits until nothing runs from `folder`; kills what is left at the end of
// the safety time.
::testing::AssertionResult NothingRunsFrom(const std::string& folder) {
  const auto deadline = Deadline();
  std::vector<pid_t> left = RunningFrom(folder);
  while (!left.empty() && Clock::now() < deadline) {
    Pause(5);
    left = RunningFrom(folder);
  }
  if (left.empty()) return ::testing::AssertionSuccess();
  for (pid_t pid : left) kill(pid, SIGKILL);
  return ::testing::AssertionFailure() << left.size() << " processes still run from " << folder;
}

enum class Ending { ForgetsToStop, FatalAssertionInAHelper, Exception, StartsAgain, Killed };

struct EndingCase {
  const char* name;
  Ending ending;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

void FailsOnPurpose(Service& service) {
  ASSERT_TRUE(false) << "on purpose";
  service.stop();
}

// The test body of the child: starts a service and ends as `ending` says.
void StartAndEnd(Ending ending) {
  Service service;
  service.writeIni();
  ASSERT_TRUE(service.start());
  switch (ending) {
    case Ending::ForgetsToStop:
      return;
    case Ending::FatalAssertionInAHelper:
      FailsOnPurpose(service);
      return;
    case Ending::Exception:
      throw std::runtime_error("on purpose");
    case Ending::StartsAgain:
      ASSERT_TRUE(service.start());
      return;
    case Ending::Killed:
      raise(SIGKILL);
      return;
  }
}

class ServiceEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(ServiceEnding, LeavesNoProcessRunning) {
  std::string pattern = (std::filesystem::temp_directory_path() / "deze_ending_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string folder = std::filesystem::canonical(pattern).string();

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  const std::string output = folder + "/output.txt";
  if (child == 0) {
    // The failures made on purpose stay out of the parent's report.
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    setenv("TMPDIR", folder.c_str(), 1);
    try {
      StartAndEnd(GetParam().ending);
    } catch (const std::exception&) {
    }
    // Whatever the ending, the service is gone once its harness object is.
    _exit(RunningFrom(folder).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  SCOPED_TRACE("the child's output:\n" + ReadFile(output));
  if (GetParam().ending == Ending::Killed) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a service outlived its harness object";
  }
  EXPECT_TRUE(NothingRunsFrom(folder));
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

INSTANTIATE_TEST_SUITE_P(E2E, ServiceEnding,
                         ::testing::Values(EndingCase{"ForgetsToStop", Ending::ForgetsToStop},
                                           EndingCase{"FatalAssertionInAHelper", Ending::FatalAssertionInAHelper},
                                           EndingCase{"Exception", Ending::Exception},
                                           EndingCase{"StartsAgain", Ending::StartsAgain},
                                           EndingCase{"TestBinaryKilled", Ending::Killed}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reserved port takes any listener, also one without SO_REUSEADDR such as
// a test's holder socket: a port that an ended connection still holds (in
// TIME_WAIT) is not handed out.
TEST(TestPort, APortThatAnEndedConnectionStillHoldsIsNotFree) {
  const service_test::TestPort reserved;
  const uint16_t port = reserved.value();
  ASSERT_TRUE(service_test::TestPort::isFree(port));
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // The listening end closes first, as the service does, and keeps the port.
  close(accepted);
  close(client);
  close(listener);
  EXPECT_FALSE(service_test::TestPort::isFree(port));
}

}  // namespace
