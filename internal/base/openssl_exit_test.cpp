#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Library threads that outlive `main` must still find OpenSSL whole while the process exits:
// after OpenSSL's own exit handler has run, the call in the handler below crashes on freed state.
TEST(OpenSSLExit, OpenSSLStaysUsableWhileTheProcessExits) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Registered before OpenSSL's first use, so it runs after any exit handler OpenSSL adds.
    std::atexit([] {
      unsigned char b[16];
      _exit(RAND_bytes(b, sizeof b) == 1 ? 0 : 3);
    });
    unsigned char b[16];
    (void)RAND_bytes(b, sizeof b);
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
