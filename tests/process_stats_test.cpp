#include "util/process_stats.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <ctime>
#include <string>
#include <vector>

#include "util/code_pages.hpp"
#include "util/fd.hpp"

namespace kivo::util {
namespace {

TEST(SelfStats, FollowTheProcess) {
  auto before = readSelfStats();
  ASSERT_TRUE(before) << before.error().message();
  std::vector<util::UniqueFd> opened;
  for (int i = 0; i < 7; ++i) opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Touching fresh memory makes it resident.
  std::vector<char> block(32 << 20, 1);
  auto after = readSelfStats();
  ASSERT_TRUE(after) << after.error().message();

  EXPECT_EQ(after->openFds, before->openFds + 7);
  EXPECT_GE(after->residentBytes, before->residentBytes + (16 << 20));
  EXPECT_GE(after->virtualBytes, after->residentBytes);
  EXPECT_GE(after->cpuSeconds, before->cpuSeconds);
  EXPECT_NEAR(after->startTime, before->startTime, 0.011);  // one clock tick of rounding
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(after->startTime, now + 1);
  EXPECT_GT(after->startTime, now - 86400);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(after->maxFds, std::int64_t(limit.rlim_cur));
  }
  EXPECT_EQ(block[block.size() - 1], 1);
}

// Code pages go and come back; what the program wrote (its data, the
// relocated tables the calls go through) stays as it was.
int written = 1;
TEST(CodePages, ReleasingThemKeepsWhatTheProgramWrote) {
  written = 42;
  std::vector<std::string> texts{"kept"};
  releaseCodePages();
  EXPECT_EQ(written, 42);
  texts.emplace_back(std::to_string(written));
  EXPECT_EQ(texts.back(), "42");
  auto stats = readSelfStats();
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_GT(stats->residentBytes, 0);
}

}  // namespace
}  // namespace kivo::util
