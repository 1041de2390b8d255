// Reading a whole file: what is refused, and the size bound.
#include "base/file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

namespace {

namespace fs = std::filesystem;

TEST(ReadFile, RefusalsAndTheSizeBound) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("tavro-file-" + std::to_string(rd()));
  fs::create_directories(dir);
  std::ofstream(dir / "ten", std::ios::binary) << "0123456789";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: opening it must not wait

  struct Case {
    const char* name;
    std::size_t limit;
    std::optional<std::string> data;  // or the error text
    std::string error;
    bool tooLarge = false;
  };
  const Case cases[] = {
      {"ten", 10, "0123456789", ""},
      {"ten", base::kAnySize, "0123456789", ""},
      {"ten", 9, std::nullopt, "file too large: 10 bytes, over the limit of 9", true},
      {"fifo", base::kAnySize, std::nullopt, "not a regular file"},
      {"missing", base::kAnySize, std::nullopt, "No such file or directory"},
      {".", base::kAnySize, std::nullopt, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
    const auto got = base::ReadFile(dir / c.name, c.limit);
    if (c.data) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.data);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(base::Is(got.error(), base::ErrFileTooLarge), c.tooLarge);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
