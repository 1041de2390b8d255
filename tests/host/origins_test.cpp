// The origin policy: exact matches, the loopback rule and the display list.
#include <gtest/gtest.h>

#include "build_config.h"
#include "host/origins.h"

namespace host {
namespace {

TEST(Origins, BuiltinListComesFromTheBuild) {
  EXPECT_EQ(builtinOrigins(), (std::vector<std::string>{TAVRO_ORIGIN_BARE, TAVRO_ORIGIN_WWW}));
}

TEST(Origins, Allows) {
  const std::string bare = TAVRO_ORIGIN_BARE;
  std::string upper_scheme = bare;
  for (std::size_t i = 0; i < bare.find(':'); ++i) upper_scheme[i] = static_cast<char>(std::toupper(bare[i]));
  struct Case {
    std::string origin;
    bool plain, extra, loopback;  // allowed by: no options / Extra only / AllowLoopback only
  };
  const std::vector<Case> cases{
      {"", false, false, false},
      {bare, true, true, true},
      {TAVRO_ORIGIN_WWW, true, true, true},
      {bare + "/", false, false, false},
      {upper_scheme, false, false, false},
      {"https://staging.example", false, true, false},
      {"https://staging.example/", false, false, false},
      {"http://localhost", false, false, true},
      {"http://localhost:3000", false, true, true},
      {"http://localhost:", false, false, true},
      {"http://127.0.0.1:8080", false, false, true},
      {"http://127.0.0.1", false, false, true},
      {"http://localhost.example", false, false, false},
      {"https://localhost:3000", false, false, false},
      {"http://[::1]:3000", false, false, false},
      {"HTTP://localhost", false, false, false},
  };
  const OriginPolicy plain;
  const OriginPolicy extra{{"https://staging.example", "http://localhost:3000"}, false};
  const OriginPolicy loopback{{}, true};
  for (const auto& c : cases) {
    EXPECT_EQ(plain.Allows(c.origin), c.plain) << c.origin;
    EXPECT_EQ(extra.Allows(c.origin), c.extra) << c.origin;
    EXPECT_EQ(loopback.Allows(c.origin), c.loopback) << c.origin;
  }
}

TEST(Origins, Describe) {
  EXPECT_EQ(OriginPolicy{}.Describe(), builtinOrigins());
  const OriginPolicy p{{"https://a.example", "https://b.example"}, true};
  EXPECT_EQ(p.Describe(), (std::vector<std::string>{TAVRO_ORIGIN_BARE, TAVRO_ORIGIN_WWW, "https://a.example",
                                                    "https://b.example", "http://localhost:* (development)"}));
}

}  // namespace
}  // namespace host
