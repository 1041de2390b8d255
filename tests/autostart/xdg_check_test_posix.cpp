// The desktop autostart judgement against real folders: a user folder, two system folders
// and a bin folder holding the "program" the check is asked about.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "autostart/xdg.h"

namespace {

namespace fs = std::filesystem;
using autostart::CheckXdg;
using autostart::XdgPlaces;

class XdgCheck : public ::testing::Test {
 protected:
  // A random number in the folder name keeps separate runs apart; bin holds the program being
  // asked about and other holds a second copy.
  XdgCheck() : root_(fs::temp_directory_path() / ("tavro-xdg-" + std::to_string(std::random_device()()))) {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "other");
    self_ = root_ / "bin" / "tavro-sign";
    executable(self_);
    executable(root_ / "other" / "tavro-sign");
  }
  ~XdgCheck() override {
    // Removal errors are ignored, so cleanup never throws from the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void executable(const fs::path& p) {
    // A shell script with owner read, write and run rights, so it counts as a runnable program
    // when found through PATH.
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // Writes an entry into "user", "sys1" or "sys2".
  void entry(const std::string& where, const std::string& name, const std::string& text) {
    const fs::path dir = dirOf(where) / "autostart";
    fs::create_directories(dir);
    std::ofstream(dir / name) << text;
  }
  // "user" means home/.config, because places() leaves ConfigHome empty and the check falls back
  // to Home; the system folders sit straight under the root.
  fs::path dirOf(const std::string& where) const { return where == "user" ? root_ / "home" / ".config" : root_ / where; }
  std::string entryPath(const std::string& where, const std::string& name) const {
    return (dirOf(where) / "autostart" / name).string();
  }
  XdgPlaces places() const {
    // ConfigDirs and Path each hold a relative entry among absolute ones; Path lists bin, so a
    // bare "tavro-sign" resolves to self_.
    return XdgPlaces{.ConfigHome = "", .Home = (root_ / "home").string(),
                     .ConfigDirs = (root_ / "sys1").string() + ":relative:" + (root_ / "sys2").string(),
                     .Path = "relative:" + (root_ / "bin").string() + ":/usr/bin"};
  }

  fs::path root_, self_;
};

// Exec and TryExec name the program bare, so both resolve through Path.
const std::string kOurs = "[Desktop Entry]\nType=Application\nExec=tavro-sign\nTryExec=tavro-sign\n";

TEST_F(XdgCheck, EntriesAndTheirOverrides) {
  struct File {
    std::string where, name, text;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    bool configured;
    std::string detail;  // with {user}, {sys1}, {sys2} standing for the entry's folder
  };
  const std::string nothing = "nothing on this machine starts the signer at sign-in";
  // Among same-named entries, the first folder in the order user, sys1, sys2 decides, even when it
  // holds only Hidden=true; Hidden=true or X-GNOME-Autostart-enabled=false mean switched off. An
  // entry of any name counts when Exec names this program, bare through PATH or by absolute path,
  // and another copy gets its own detail. A missing TryExec program, a relative Exec or no
  // [Desktop Entry] group leaves an entry ignored.
  const Case cases[] = {
      {"no entries", {}, false, nothing},
      {"the package's entry, found through PATH", {{"sys1", "tavro-sign.desktop", kOurs}}, true,
       "the desktop autostart entry {sys1} starts it"},
      {"a later system folder counts too", {{"sys2", "tavro-sign.desktop", kOurs}}, true,
       "the desktop autostart entry {sys2} starts it"},
      {"the user's copy switches it off with Hidden",
       {{"sys1", "tavro-sign.desktop", kOurs}, {"user", "tavro-sign.desktop", "[Desktop Entry]\nHidden=true\n"}},
       false, "the desktop autostart entry {user} is switched off"},
      {"the user's copy switches it off with the GNOME key",
       {{"sys1", "tavro-sign.desktop", kOurs},
        {"user", "tavro-sign.desktop", kOurs + "X-GNOME-Autostart-enabled=false\n"}},
       false, "the desktop autostart entry {user} is switched off"},
      {"the user's enabled copy beats a switched-off system entry",
       {{"sys1", "tavro-sign.desktop", kOurs + "Hidden=true\n"}, {"user", "tavro-sign.desktop", kOurs}}, true,
       "the desktop autostart entry {user} starts it"},
      {"the first system folder beats the second",
       {{"sys1", "tavro-sign.desktop", "[Desktop Entry]\nHidden=true\n"}, {"sys2", "tavro-sign.desktop", kOurs}},
       false, "the desktop autostart entry {sys1} is switched off"},
      {"an entry of another name that starts this program by its absolute path",
       {{"user", "signer.desktop", "[Desktop Entry]\nExec=\"SELF\"\n"}},
       true, "the desktop autostart entry {user} starts it"},
      {"the package's entry naming another copy",
       {{"sys1", "tavro-sign.desktop", "[Desktop Entry]\nExec=OTHER -strict\n"}}, false,
       "the desktop autostart entry {sys1} starts a different copy of the signer"},
      {"a missing TryExec program makes the desktop pass the entry over",
       {{"sys1", "tavro-sign.desktop", "[Desktop Entry]\nExec=tavro-sign\nTryExec=/nonexistent/tavro-sign\n"}},
       false, nothing},
      {"a relative program path names nothing", {{"sys1", "signer.desktop", "[Desktop Entry]\nExec=bin/tavro-sign\n"}},
       false, nothing},
      {"a file without the entry group", {{"sys1", "tavro-sign.desktop", "Exec=tavro-sign\n"}}, false, nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the entries between cases so no file carries over.
    for (const char* where : {"user", "sys1", "sys2"}) fs::remove_all(dirOf(where) / "autostart");
    for (const auto& f : c.files) {
      std::string text = f.text;
      for (const auto& [token, value] : {std::pair<std::string, std::string>{"SELF", self_.string()},
                                         {"OTHER", (root_ / "other" / "tavro-sign").string()}}) {
        // Only the first occurrence of each token is replaced.
        if (const auto at = text.find(token); at != std::string::npos) text.replace(at, token.size(), value);
      }
      entry(f.where, f.name, text);
    }
    std::string detail = c.detail;
    for (const char* where : {"user", "sys1", "sys2"}) {
      const std::string token = std::string("{") + where + "}";
      if (const auto at = detail.find(token); at != std::string::npos) {
        // The folder token is filled with the last file's name, which fits because the cases with
        // several files give every file the same name.
        detail.replace(at, token.size(), entryPath(where, c.files.empty() ? "" : c.files.back().name));
      }
    }
    const autostart::State st = CheckXdg(places(), self_);
    EXPECT_EQ(st.Configured, c.configured);
    // Method is "xdg-autostart" only when configured, and a switched-off entry shows as
    // unconfigured with its detail, never as Disabled.
    EXPECT_EQ(st.Method, c.configured ? "xdg-autostart" : "");
    EXPECT_FALSE(st.Disabled);
    EXPECT_EQ(st.Detail, detail);
  }
}

TEST_F(XdgCheck, ALinkToTheProgramStartsIt) {
  fs::create_directories(root_ / "links");
  // Exec naming a symbolic link to the program still counts, so links are followed before
  // comparing.
  fs::create_symlink(self_, root_ / "links" / "signer");
  entry("user", "tavro-sign.desktop", "[Desktop Entry]\nExec=" + (root_ / "links" / "signer").string() + "\n");
  EXPECT_TRUE(CheckXdg(places(), self_).Configured);
}

TEST_F(XdgCheck, Folders) {
  // $XDG_CONFIG_HOME wins over $HOME; relative values count as unset.
  EXPECT_EQ(autostart::AutostartDirs({.ConfigHome = "/cfg", .Home = "/home/u", .ConfigDirs = "", .Path = ""}),
            (std::vector<fs::path>{"/cfg/autostart", "/etc/xdg/autostart"}));
  EXPECT_EQ(autostart::AutostartDirs({.ConfigHome = "cfg", .Home = "/home/u", .ConfigDirs = "/a::b:/c", .Path = ""}),
            (std::vector<fs::path>{"/home/u/.config/autostart", "/a/autostart", "/c/autostart"}));
  // Without the user's folder nothing can be judged.
  const autostart::State st = CheckXdg({.ConfigHome = "", .Home = "", .ConfigDirs = "", .Path = ""}, self_);
  EXPECT_EQ(st.Method, "unknown");
  EXPECT_EQ(st.Summary(), "Starts at sign-in: cannot tell on this platform");
}

}  // namespace
