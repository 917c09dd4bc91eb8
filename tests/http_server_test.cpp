#include "support/test_server.hpp"

#include <gtest/gtest.h>

namespace kivo::test {
namespace {

TEST(HttpServer, AnswersOverTls) {
  TestServer srv({.requireAuth = false});
  HttpResult r = srv.request("GET", "/");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace kivo::test
