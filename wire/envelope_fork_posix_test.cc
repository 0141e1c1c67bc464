#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "wire/envelope.h"

namespace tarvo {
namespace {

constexpr EnvelopeKey kKey{{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb,
                            0xdc, 0xed, 0xfe, 0x0f}};

std::vector<std::uint8_t> Encipher(const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> env(EnvelopeCipherLength(plain.size()));
  std::size_t len = 0;
  if (!EnvelopeEncipher(plain.data(), plain.size(), env.data(), env.size(), &len, kKey)) {
    env.clear();
  }
  return env;
}

// A child of fork() starts with a copy of its parent's generator; unless it reseeds,
// both then draw the same pad and salt, and equal plaintexts give equal envelopes.
TEST(EnvelopeForkTest, ParentAndChildDrawDifferentBytes) {
  const std::vector<std::uint8_t> plain(30, 0x5a);
  ASSERT_FALSE(Encipher(plain).empty());  // the generator exists before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::vector<std::uint8_t> env = Encipher(plain);
    const ssize_t n = write(fds[1], env.data(), env.size());
    _exit(n == static_cast<ssize_t>(env.size()) ? 0 : 1);
  }
  close(fds[1]);
  const std::vector<std::uint8_t> mine = Encipher(plain);
  std::vector<std::uint8_t> theirs(mine.size());
  std::size_t got = 0;
  while (got < theirs.size()) {
    const ssize_t n = read(fds[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, mine.size());
  EXPECT_NE(theirs, mine);
}

}  // namespace
}  // namespace tarvo
