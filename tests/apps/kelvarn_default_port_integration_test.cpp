// The installed program binds the default game port. ctest's resource lock keeps this program's
// suites from meeting there; this lock does the same for the tests of a second tree run on the
// same machine at once, which would otherwise fail at random with "Address already in use".

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class DefaultPortLockEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Without the file the suites run unlocked, as they did before: a lock is no test.
        fd_ = ::open("/tmp/kelvarn-default-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

[[maybe_unused]] const ::testing::Environment* const default_port_lock_environment =
    ::testing::AddGlobalTestEnvironment(new DefaultPortLockEnvironment);

}  // namespace
