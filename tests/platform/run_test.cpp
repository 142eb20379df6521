#include "platform/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include "fake_tools.h"

namespace veltrane::platform {
namespace {

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

struct RunCase {
  std::string Label;
  std::vector<std::string> Args;  // after the program's name
  std::string Body;               // the script's behaviour after recording
  int WantCode;
  std::string WantStdout;
  std::string WantStderr;
};
void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.Label;
}

class RunToolAnswers : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunToolAnswers, ArgumentsArriveVerbatimAndAnswersComeBack) {
  const auto& c = GetParam();
  FakeTools tools;
  tools.InstallScript("tool", c.Body + "\n");
  std::vector<std::string> argv = {"tool"};
  argv.insert(argv.end(), c.Args.begin(), c.Args.end());
  size_t openBefore = OpenDescriptors();
  auto out = RunTool(argv);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->ExitCode, c.WantCode);
  EXPECT_EQ(out->Stdout, c.WantStdout);
  EXPECT_EQ(out->Stderr, c.WantStderr);
  EXPECT_EQ(tools.Args("tool"), c.Args);
  EXPECT_EQ(OpenDescriptors(), openBefore);
  EXPECT_FALSE(std::filesystem::exists(tools.Dir() + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

INSTANTIATE_TEST_SUITE_P(
    platform, RunToolAnswers,
    ::testing::Values(
        RunCase{"PlainAnswerAndStatus",
                {"one"},
                "printf 'out\\n'; printf 'err' >&2; exit 3",
                3,
                "out\n",
                "err"},
        RunCase{"ShellSyntaxIsNotInterpreted",
                {"$(printf pwned > pwned)", "a; printf pwned > pwned", "`x`", "*", "'\"\\"},
                "exit 0",
                0,
                "",
                ""},
        RunCase{"EmptyAndMultiLineArguments", {"", "two\nlines", " spaced "}, "exit 0", 0, "", ""},
        RunCase{"NoArguments", {}, "printf done", 0, "done", ""},
        RunCase{"InputIsEmptyNotInherited",
                {},
                "if read line; then printf input; else printf eof; fi",
                0,
                "eof",
                ""}),
    [](const auto& info) { return info.param.Label; });

struct FailureCase {
  std::string Label;
  std::string Script;  // the body of "tool", or "" for no tool at all
  std::vector<std::string> Argv;
  bool NotFound;           // the error is of kind kNotFound
  std::string WantInText;  // a part of the error's text
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.Label;
}

class RunToolFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RunToolFailures, AreErrors) {
  const auto& c = GetParam();
  FakeTools tools;
  if (!c.Script.empty()) tools.InstallScript("tool", c.Script);
  size_t openBefore = OpenDescriptors();
  auto out = RunTool(c.Argv);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Is(base::ErrorKind::kNotFound), c.NotFound) << out.error().Text();
  EXPECT_NE(out.error().Text().find(c.WantInText), std::string::npos) << out.error().Text();
  EXPECT_EQ(OpenDescriptors(), openBefore);
}

INSTANTIATE_TEST_SUITE_P(
    platform, RunToolFailures,
    ::testing::Values(FailureCase{"Missing", "", {"tool", "x"}, true, "tool"},
                      FailureCase{"KilledBySignal", "kill -9 $$\n", {"tool"}, false, "signal 9"},
                      FailureCase{"NotExecutable", "", {"/dev/null"}, false, "/dev/null"},
                      FailureCase{"NothingToRun", "", {}, false, "no program"}),
    [](const auto& info) { return info.param.Label; });

// Where a name is looked up: "first" and "second" are the two PATH directories.
struct FindCase {
  std::string Label;
  std::string Name;
  std::string WantDir;  // "" when nothing is found
};
void PrintTo(const FindCase& c, std::ostream* os) {
  *os << c.Label;
}

class FindProgramOnPath : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindProgramOnPath, TakesOnlyExecutableFiles) {
  const auto& c = GetParam();
  FakeTools tools;
  std::string first = tools.Dir(), second = tools.Dir() + "/second";
  std::filesystem::create_directory(second);
  ::setenv("PATH", (first + ":" + second).c_str(), 1);
  tools.Install({"tool", "", 0, ""});
  // In the first directory "later" is a directory and "plain" is not executable; both
  // are passed over for the executables of the same name in the second.
  std::filesystem::create_directory(first + "/later");
  tools.Install({"plain", "", 0, ""});
  ::chmod((first + "/plain").c_str(), 0644);
  for (const char* name : {"later", "plain"}) {
    std::filesystem::copy_file(first + "/tool", second + "/" + name);
    ::chmod((second + "/" + name).c_str(), 0755);
  }

  std::optional<std::string> want;
  if (c.WantDir == "first") want = first + "/" + c.Name;
  if (c.WantDir == "second") want = second + "/" + c.Name;
  EXPECT_EQ(FindProgram(c.Name), want);
}

INSTANTIATE_TEST_SUITE_P(platform, FindProgramOnPath,
                         ::testing::Values(FindCase{"InFirst", "tool", "first"},
                                           FindCase{"DirectoryPassedOver", "later", "second"},
                                           FindCase{"NonExecutablePassedOver", "plain", "second"},
                                           FindCase{"Absent", "absent", ""},
                                           FindCase{"EmptyName", "", ""},
                                           FindCase{"NameWithSlash", "/bin/sh", ""}),
                         [](const auto& info) { return info.param.Label; });

}  // namespace
}  // namespace veltrane::platform
