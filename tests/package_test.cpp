// The Debian package, made by CPack from this build into a folder of its own (the build folder
// is left as it was): its control fields, its contents, an install into a throw-away root where
// the installed chromav runs, its manual page and completion are found and a purge leaves
// nothing, and lintian's verdict.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

const std::string kBuild = CHROMAV_BUILD_DIR;
const std::string kArch = CHROMAV_DEB_ARCH;
const std::string kVersion = CHROMAV_VERSION;
// What starts a program of the package's architecture: nothing natively, the emulator in a
// cross build.
const std::string kEmulator = CHROMAV_EMULATOR_COMMAND;

class Package : public ::testing::Test {
 protected:
  // One package for all the tests: CPack takes a few seconds.
  static void SetUpTestSuite() {
    out_ = new TempDir;
    made_ = testsupport::runShell(quote(CHROMAV_CPACK) + " --config " + quote(kBuild + "/CPackConfig.cmake") +
                                      " -B " + quote(out_->path()),
                                  out_->path());
    deb_ = out_->file("chromav_" + kVersion + "_" + kArch + ".deb");
  }
  static void TearDownTestSuite() {
    delete out_;
    out_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(made_.status, 0) << made_.out << made_.err;
    ASSERT_TRUE(testsupport::fileExists(deb_)) << deb_ << "\n" << made_.out;
  }
  static std::string field(const std::string& name) {
    const auto r = testsupport::runShell("dpkg-deb -f " + quote(deb_) + " " + name, "/");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
  }

  static TempDir* out_;
  static testsupport::RunResult made_;
  static std::string deb_;
};
TempDir* Package::out_ = nullptr;
testsupport::RunResult Package::made_;
std::string Package::deb_;

TEST_F(Package, NamesItselfAndItsVersionAndArchitecture) {
  EXPECT_EQ(field("Package"), "chromav");
  EXPECT_EQ(field("Version"), kVersion);
  EXPECT_EQ(field("Architecture"), kArch);
  EXPECT_EQ(field("Section"), "graphics");
  EXPECT_FALSE(field("Maintainer").empty());
  EXPECT_FALSE(field("Description").empty());
}

// Depends names the package of every shared library the programs link (their NEEDED entries,
// which readelf reads for any architecture), found in this architecture's library folders.
TEST_F(Package, DependsOnThePackagesOfTheLinkedLibraries) {
  const auto multiarch = testsupport::runShell("dpkg-architecture -qDEB_HOST_MULTIARCH -a" + kArch + " 2>/dev/null", "/");
  ASSERT_EQ(multiarch.status, 0);
  const std::string dir = lines(multiarch.out).at(0);
  std::set<std::string> wanted;
  for (const char* program : {"chromav", "chromav-monitor", "chromav-terminal"}) {
    const auto needed = testsupport::runShell(
        "readelf -d " + quote(kBuild + "/" + program) + " | sed -n 's/.*Shared library: \\[\\(.*\\)\\]/\\1/p'", "/");
    ASSERT_EQ(needed.status, 0) << needed.err;
    ASSERT_FALSE(needed.out.empty()) << program << " links no shared library";
    for (const std::string& soname : lines(needed.out)) {
      const auto owner = testsupport::runShell(
          "dpkg-query -S '/lib/" + dir + "/" + soname + "' '/usr/lib/" + dir + "/" + soname + "' 2>/dev/null | head -n 1", "/");
      ASSERT_FALSE(owner.out.empty()) << "no package holds " << soname << " for " << kArch;
      std::string name = owner.out.substr(0, owner.out.find(':'));
      wanted.insert(name);
    }
  }
  EXPECT_TRUE(wanted.count("libsdl2-2.0-0")) << "chromav-monitor links SDL";
  EXPECT_TRUE(wanted.count("libchafa0")) << "chromav-terminal links chafa";
  std::set<std::string> depends;
  std::istringstream in(field("Depends"));
  for (std::string entry; std::getline(in, entry, ',');) {
    entry.erase(0, entry.find_first_not_of(' '));
    depends.insert(entry.substr(0, entry.find_first_of(" (")));
    // Every dependency carries the smallest version dpkg-shlibdeps found for the symbols used.
    EXPECT_NE(entry.find(" (>= "), std::string::npos) << entry;
  }
  EXPECT_EQ(depends, wanted);
}

TEST_F(Package, HoldsTheProgramsTheirPagesTheCompletionAndTheDocuments) {
  const auto listing = testsupport::runShell("dpkg-deb -c " + quote(deb_), "/");
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::set<std::string> files, dirs;
  for (const std::string& line : lines(listing.out)) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    ASSERT_EQ(owner, "root/root") << line;
    ASSERT_EQ(path.rfind("./usr/", 0), 0u) << "outside /usr: " << line;
    if (mode[0] == 'd') {
      EXPECT_EQ(mode, "drwxr-xr-x") << line;
      dirs.insert(path);
      continue;
    }
    files.insert(path.substr(1));
    const bool program = path.rfind("./usr/bin/", 0) == 0;
    EXPECT_EQ(mode, program ? "-rwxr-xr-x" : "-rw-r--r--") << line;
  }
  const std::set<std::string> expected = {
      "/usr/bin/chromav",
      "/usr/bin/chromav-monitor",
      "/usr/bin/chromav-terminal",
      "/usr/share/man/man1/chromav.1.gz",
      "/usr/share/man/man1/chromav-monitor.1.gz",
      "/usr/share/man/man1/chromav-terminal.1.gz",
      "/usr/share/bash-completion/completions/chromav",
      "/usr/share/doc/chromav/README.md",
      "/usr/share/doc/chromav/copyright",
      "/usr/share/doc/chromav/changelog.gz",
  };
  EXPECT_EQ(files, expected);
  EXPECT_TRUE(dirs.count("./usr/share/man/man1/"));
}

// gzip -9n: no name and no time in the header, so that the same page gives the same package.
TEST_F(Package, CompressesThePagesAndTheChangelogWithoutNameOrTime) {
  TempDir root;
  ASSERT_EQ(testsupport::runShell("dpkg-deb -x " + quote(deb_) + " " + quote(root.path()), "/").status, 0);
  const struct {
    const char* installed;
    std::string source;  // what it decompresses to
  } cases[] = {
      {"usr/share/man/man1/chromav.1.gz", testsupport::sourceDir() + "/docs/chromav.1"},
      {"usr/share/man/man1/chromav-monitor.1.gz", testsupport::sourceDir() + "/docs/chromav-monitor.1"},
      {"usr/share/man/man1/chromav-terminal.1.gz", testsupport::sourceDir() + "/docs/chromav-terminal.1"},
      {"usr/share/doc/chromav/changelog.gz", kBuild + "/changelog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    const Bytes gz = testsupport::readFile(root.file(c.installed));
    ASSERT_GE(gz.size(), 10u);
    EXPECT_EQ(gz[0], 0x1f);
    EXPECT_EQ(gz[1], 0x8b);
    EXPECT_EQ(gz[3] & 0x08, 0) << "a file name in the header";
    EXPECT_EQ(Bytes(gz.begin() + 4, gz.begin() + 8), Bytes(4, 0)) << "a time stamp in the header";
    EXPECT_EQ(gz[8], 2) << "not compressed with -9";
    const auto plain = testsupport::runShell("gzip -dc " + quote(root.file(c.installed)), "/");
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, text(testsupport::readFile(c.source)));
  }
  EXPECT_EQ(testsupport::readFile(root.file("usr/share/bash-completion/completions/chromav")),
            testsupport::readFile(testsupport::sourceDir() + "/completion/chromav.bash"));
  // The copyright file in the machine-readable format.
  const std::string copyright = text(testsupport::readFile(root.file("usr/share/doc/chromav/copyright")));
  EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
  EXPECT_NE(copyright.find("\nFiles: *\n"), std::string::npos);
  EXPECT_NE(copyright.find("\nLicense: "), std::string::npos);
}

// Installed with dpkg into an empty root of its own (no other package there, hence
// --force-depends): the programs run from there, man finds the page, bash-completion finds the
// completion; purged, the package leaves nothing but the empty package database.
TEST_F(Package, InstallsIntoARootWhereItRunsAndPurgesWithoutATrace) {
  REQUIRE_PEER("man");
  TempDir root;
  for (const char* dir : {"var", "var/lib", "var/lib/dpkg", "var/lib/dpkg/info", "var/lib/dpkg/updates"}) {
    ASSERT_EQ(::mkdir(root.file(dir).c_str(), 0755), 0) << dir;
  }
  testsupport::writeFile(root.file("var/lib/dpkg/status"), {});
  testsupport::writeFile(root.file("var/lib/dpkg/available"), {});
  const std::string dpkg = "dpkg --root=" + quote(root.path()) +
                           " --force-not-root --force-depends --force-architecture --log=/dev/null ";
  const auto installed = testsupport::runShell(dpkg + "-i " + quote(deb_), "/");
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  TempDir work;
  const auto sample = testsupport::readFile(testsupport::sourceDir() + "/examples/sample.raw");
  testsupport::writeFile(work.file("sample.raw"), sample);
  const auto built = testsupport::runChromav({"-x", "sample.raw"}, work.path());
  ASSERT_EQ(built.status, 0) << built.err;
  const auto run = testsupport::runShell(kEmulator + " " + quote(root.file("usr/bin/chromav")) + " -x sample.raw </dev/null", work.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, built.out);
  EXPECT_EQ(run.err, built.err);
  const auto converted = testsupport::runShell(kEmulator + " " + quote(root.file("usr/bin/chromav")) + " -g sample.raw 2>/dev/null </dev/null", work.path());
  EXPECT_EQ(converted.status, 0);
  EXPECT_TRUE(testsupport::fileExists(work.file("sample.gif")));

  const auto page = testsupport::runShell("MANPAGER=cat MANWIDTH=80 man -M " + quote(root.file("usr/share/man")) + " chromav 2>&1", "/");
  EXPECT_EQ(page.status, 0) << page.out;
  EXPECT_NE(page.out.find("convert, describe or show one raster image"), std::string::npos) << page.out;

  if (testsupport::fileExists("/usr/share/bash-completion/bash_completion")) {
    const auto loaded = testsupport::runShell(
        "XDG_DATA_DIRS=" + quote(root.file("usr/share")) + " BASH_COMPLETION_USER_DIR=/nonexistent bash --norc -c "
        "'. /usr/share/bash-completion/bash_completion; __load_completion chromav && complete -p chromav'",
        "/");
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.out, "complete -F _chromav chromav\n");
  } else if (testsupport::inCi()) {
    ADD_FAILURE() << "bash-completion missing in CI";
  }

  const auto purged = testsupport::runShell(dpkg + "-P chromav", "/");
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  const auto left = testsupport::runShell("find . -path ./var/lib/dpkg -prune -o -print | sort", root.path());
  EXPECT_EQ(left.out, ".\n./var\n./var/lib\n");
  const auto info = testsupport::runShell("ls var/lib/dpkg/info | grep chromav", root.path());
  EXPECT_EQ(info.out, "");
}

TEST_F(Package, PassesLintianWithoutErrors) {
  REQUIRE_PEER("lintian");
  const auto r = testsupport::runShell("lintian --fail-on error " + quote(deb_), "/");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& line : lines(r.out)) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
}

}  // namespace
