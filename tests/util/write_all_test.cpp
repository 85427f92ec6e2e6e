// Whole-buffer writes to a regular file, to a pipe that fills up, and to a device that is full.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "support/test_support.h"
#include "util/write_all.h"

namespace sw {
namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(WriteAll, ARegularFileGetsEveryByte) {
  test::TempDir dir;
  auto path = dir.path() / "out.bin";
  const std::string bytes = pattern(3 << 20);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::size_t written = 1;
  EXPECT_EQ(write_all(fd, bytes, &written), 0);
  ::close(fd);
  EXPECT_EQ(written, bytes.size());
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

// A pipe nobody reads takes what fits and then refuses: the error comes back with the count of the
// bytes that went in, and they are the buffer's first bytes.
TEST(WriteAll, AFullPipeReportsItsErrorAndWhatWentIn) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string bytes = pattern(4 << 20);
  std::size_t written = 0;
  EXPECT_EQ(write_all(p[1], bytes, &written), EAGAIN);
  ::close(p[1]);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, bytes.size());
  EXPECT_EQ(got, bytes.substr(0, written));
}

TEST(WriteAll, AFullDeviceReportsNoSpace) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full here";
  std::size_t written = 1;
  EXPECT_EQ(write_all(fd, "bytes", &written), ENOSPC);
  ::close(fd);
  EXPECT_EQ(written, 0u);
}

}  // namespace
}  // namespace sw
