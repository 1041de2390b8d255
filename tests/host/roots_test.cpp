// Extra roots from a directory, and the start-up step that joins them to the embedded set.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/trust_step.h"
#include "certmeta/certinfo.h"
#include "host/roots.h"
#include "support/pem_cert.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TestFile;

// A fresh directory with a non-ASCII name (the roots option is UTF-8 on both builds).
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    const std::string name = "tavro-r\xc3\xb6ots-" + std::to_string(rd());
    path_ = fs::temp_directory_path() / fs::path(std::u8string(name.begin(), name.end()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Text(std::string_view child = {}) const {
    const std::u8string s = (child.empty() ? path_ : path_ / fs::path(std::u8string(child.begin(), child.end()))).u8string();
    return std::string(s.begin(), s.end());
  }
  void Write(std::string_view name, std::string_view data) const {
    const fs::path p = path_ / fs::path(std::u8string(name.begin(), name.end()));
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

 private:
  fs::path path_;
};

const std::string kKeyBlock = "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n";

base::Instant Jan2025() { return std::chrono::sys_days(std::chrono::year(2025) / 1 / 1); }

std::vector<base::Bytes> DersOf(const crypto::CertPool& pool) {
  std::vector<base::Bytes> out;
  for (const crypto::CertPtr& c : pool.Certs()) out.push_back(c->Der());
  return out;
}

struct Logged {
  std::vector<std::string> lines;
  base::Logf logf{[this](std::string_view m) { lines.emplace_back(m); }};
};

TEST(LoadRoots, CountsContributingFilesInNameOrder) {
  const std::string leaf = TestFile("describe/leaf.pem"), names = TestFile("describe/names.pem"),
                    gentime = TestFile("describe/gentime.pem"), root = TestFile("describe/root.pem");
  std::string withHeaders = root;
  withHeaders.insert(withHeaders.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  TempDir dir;
  dir.Write("z.pem", gentime);
  dir.Write("a.pem", leaf + "between\n" + names);  // two certificates, counted once
  dir.Write("m.txt", "no blocks here\n");
  dir.Write("n.pem", withHeaders);
  dir.Write("o.pem", kKeyBlock + "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n");
  dir.Write("sub/x.pem", root);  // subdirectories are not entered

  crypto::CertPool pool;
  auto count = host::LoadRoots(dir.Text(), pool);
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, 2);
  const std::vector<base::Bytes> want = {testsupport::CertFromPEM(leaf)->Der(), testsupport::CertFromPEM(names)->Der(),
                                         testsupport::CertFromPEM(gentime)->Der()};
  EXPECT_EQ(DersOf(pool), want);
}

TEST(LoadRoots, LinksToDirectoriesAreSkippedAndLinksToFilesCount) {
  TempDir dir, elsewhere;
  elsewhere.Write("root.pem", TestFile("describe/root.pem"));
  elsewhere.Write("folder/leaf.pem", TestFile("describe/leaf.pem"));
  dir.Write("roots/a.pem", TestFile("describe/gentime.pem"));
  const std::string rootsText = dir.Text("roots"), otherText = elsewhere.Text();
  const fs::path roots = fs::path(std::u8string(rootsText.begin(), rootsText.end()));
  const fs::path other = fs::path(std::u8string(otherText.begin(), otherText.end()));
  std::error_code ec;
  fs::create_symlink(other / "root.pem", roots / "b-file-link.pem", ec);
  if (!ec) fs::create_directory_symlink(other / "folder", roots / "c-folder-link", ec);
  if (!ec) fs::create_directory_symlink(other / "absent", roots / "d-dangling-link", ec);
  if (ec) GTEST_SKIP() << "cannot make symbolic links here: " << ec.message();

  crypto::CertPool pool;
  auto count = host::LoadRoots(dir.Text("roots"), pool);
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(pool.Size(), 2u);
}

TEST(LoadRoots, CertificateAlreadyInThePoolStillCounts) {
  const std::string root = TestFile("describe/root.pem");
  TempDir dir;
  dir.Write("copy.pem", root);
  crypto::CertPool pool;
  pool.Add(testsupport::CertFromPEM(root));
  auto count = host::LoadRoots(dir.Text(), pool);
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, 1);
}

// A bundle is kilobytes; a file over the bound is not read at all (it would cost start-up
// its size in time and memory), and says so once.
TEST(LoadRoots, FileOverTheBoundIsSkippedWithALogLine) {
  const auto padded = [](std::string pem, std::size_t size) {
    pem.resize(size, '\n');
    return pem;
  };
  TempDir dir;
  dir.Write("a-at-bound.pem", padded(TestFile("describe/root.pem"), host::kMaxRootsFileSize));
  dir.Write("b-over.pem", padded(TestFile("describe/leaf.pem"), host::kMaxRootsFileSize + 1));
  crypto::CertPool pool;
  Logged log;
  auto count = host::LoadRoots(dir.Text(), pool, log.logf);
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(DersOf(pool), std::vector<base::Bytes>{testsupport::CertFromPEM(TestFile("describe/root.pem"))->Der()});
  EXPECT_EQ(log.lines, std::vector<std::string>{"roots file " + dir.Text("b-over.pem") +
                                                " skipped: file too large: 1048577 bytes, over the limit of 1048576"});
}

TEST(LoadRoots, MissingDirectoryAndFilePath) {
  TempDir dir;
  dir.Write("file.pem", TestFile("describe/root.pem"));
  crypto::CertPool pool;

  auto missing = host::LoadRoots(dir.Text("absent"), pool);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(*missing, 0);

  auto file = host::LoadRoots(dir.Text("file.pem"), pool);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "open " + dir.Text("file.pem") + ": not a directory");
  EXPECT_EQ(pool.Size(), 0u);
}

TEST(StartupTrust, EmbeddedSetAndRootsDirectory) {
  TempDir dir;
  dir.Write("file.pem", TestFile("describe/root.pem"));
  dir.Write("roots/describe.pem", TestFile("describe/root.pem"));
  const std::string missing = dir.Text("absent"), file = dir.Text("file.pem"), roots = dir.Text("roots");

  struct Case {
    std::string rootsDir;
    std::vector<std::string> lines;
    std::size_t rootCount;
  };
  const Case cases[] = {
      {"", {}, 1},
      {missing, {"roots added from " + missing + ": 0 file(s)"}, 1},
      {file, {"roots load error dir=" + file + " err=open " + file + ": not a directory",
              "roots added from " + file + ": 0 file(s)"}, 1},
      {roots, {"roots added from " + roots + ": 1 file(s)"}, 2},
  };
  for (const Case& c : cases) {
    Logged log;
    const certmeta::Trust trust = app::loadTrust(c.rootsDir, log.logf);
    EXPECT_EQ(log.lines, c.lines) << c.rootsDir;
    ASSERT_TRUE(trust.Roots && trust.Intermediates) << c.rootsDir;
    EXPECT_EQ(trust.Roots->Size(), c.rootCount) << c.rootsDir;
    EXPECT_EQ(trust.Intermediates->Size(), certmeta::intermediateFiles().files().size()) << c.rootsDir;
  }
}

TEST(StartupTrust, EmbeddedSetFails) {
  const auto failing = [] { return base::Result<certmeta::Trust>(base::Fail("embedded roots: none found")); };
  const std::string line = "embedded CCA India trust did not load; chain verification is off: embedded roots: none found";

  Logged off;
  const certmeta::Trust none = app::loadTrust("", off.logf, failing);
  EXPECT_EQ(off.lines, std::vector<std::string>{line});
  EXPECT_FALSE(none.Roots);
  EXPECT_FALSE(none.Intermediates);

  // With a roots directory the extra roots alone anchor chains, and no intermediates help.
  TempDir dir;
  dir.Write("roots.pem", TestFile("describe/root.pem") + TestFile("pki/root-ca.pem"));
  Logged log;
  const certmeta::Trust extra = app::loadTrust(dir.Text(), log.logf, failing);
  EXPECT_EQ(log.lines, (std::vector<std::string>{line, "roots added from " + dir.Text() + ": 1 file(s)"}));
  ASSERT_TRUE(extra.Roots && extra.Intermediates);
  EXPECT_EQ(extra.Roots->Size(), 2u);
  EXPECT_EQ(extra.Intermediates->Size(), 0u);
  const crypto::CertPtr direct = testsupport::FixtureCert("describe/leaf.pem");
  const crypto::CertPtr viaCA = testsupport::FixtureCert("pki/sub-ca.pem");
  ASSERT_TRUE(direct && viaCA);
  EXPECT_TRUE(certmeta::chainVerifies(*direct, Jan2025(), extra.Roots.get(), extra.Intermediates.get()));
  EXPECT_FALSE(certmeta::chainVerifies(*viaCA, Jan2025(), extra.Roots.get(), extra.Intermediates.get()));
}

}  // namespace
