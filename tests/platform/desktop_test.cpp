#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <ostream>

#include "fake_tools.h"

namespace veltrane::platform {
namespace {

enum class Form { kMac, kLinux, kSystem };

std::unique_ptr<Desktop> Make(Form form) {
  switch (form) {
    case Form::kMac:
      return MacDesktop();
    case Form::kLinux:
      return LinuxDesktop();
    case Form::kSystem:
      return SystemDesktop();
  }
  return nullptr;
}

// A prompt that breaks naive quoting in AppleScript and in a shell.
const std::string kPrompt = R"lit(Pick "this" \ one; $(x))lit";
// kPrompt as an AppleScript literal, written out by hand.
const std::string kPromptLiteral = R"lit("Pick \"this\" \\ one; $(x)")lit";

const std::string kCancelledByUser = "0:1: execution error: User canceled. (-128)\n";

std::vector<std::string> MacFolderArgs() {
  return {"-e", "activate", "-e",
          "POSIX path of (choose folder with prompt " + kPromptLiteral + ")"};
}

std::vector<std::string> MacFilesArgs(const std::string& folderLiteral) {
  return {"-e",
          "activate",
          "-e",
          "set picked to choose file with prompt " + kPromptLiteral +
              " default location (POSIX file " + folderLiteral +
              ") with multiple selections allowed",
          "-e",
          "set out to \"\"",
          "-e",
          "repeat with one in picked",
          "-e",
          "set out to out & POSIX path of one & linefeed",
          "-e",
          "end repeat",
          "-e",
          "return out"};
}

enum class Outcome { kChosen, kCancelled, kNoChooser };

struct ChooserCase {
  std::string Label;
  platform::Form Form;
  bool Files;  // PickFiles rather than PickFolder
  std::string Start;
  std::vector<FakeTool> Tools;
  const char* Display;  // the display variable set, or nullptr
  platform::Outcome Outcome;
  std::vector<std::string> WantPaths;
  std::string Checked;  // the tool whose arguments are compared, or ""
  std::vector<std::string> WantArgs;
  std::vector<std::string> NotRun;
};

void PrintTo(const ChooserCase& c, std::ostream* os) {
  *os << c.Label;
}

class Choosers : public ::testing::TestWithParam<ChooserCase> {};

TEST_P(Choosers, AnswerAsTheToolSays) {
  const auto& c = GetParam();
  FakeTools fake;
  for (const auto& tool : c.Tools) fake.Install(tool);
  if (c.Display) fake.SetDisplay(c.Display);
  auto desktop = Make(c.Form);

  std::optional<std::vector<std::string>> got;
  std::optional<base::Error> err;
  if (c.Files) {
    auto r = desktop->PickFiles(kPrompt, c.Start);
    if (!r) {
      err = r.error();
    } else {
      got = *r;
    }
  } else {
    auto r = desktop->PickFolder(kPrompt);
    if (!r) {
      err = r.error();
    } else if (*r) {
      got = std::vector<std::string>{**r};
    }
  }

  switch (c.Outcome) {
    case Outcome::kChosen:
      ASSERT_FALSE(err) << err->Text();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.WantPaths);
      break;
    case Outcome::kCancelled:
      ASSERT_FALSE(err) << err->Text();
      EXPECT_FALSE(got);
      break;
    case Outcome::kNoChooser: {
      ASSERT_TRUE(err);
      const auto& want = c.Files ? kNoFileChooser : kNoFolderChooser;
      EXPECT_EQ(err->Text(), want);
      EXPECT_NE(err->Text().find("這台電腦無法選擇"), std::string::npos);
      break;
    }
  }
  if (!c.Checked.empty()) {
    EXPECT_EQ(fake.Args(c.Checked), c.WantArgs);
  }
  for (const auto& name : c.NotRun) EXPECT_EQ(fake.Calls(name), 0u) << name;
}

std::vector<ChooserCase> ChooserCases() {
  const std::vector<std::string> zenityFolder = {"--file-selection", "--directory",
                                                 "--title=" + kPrompt};
  const std::vector<std::string> zenityFiles = {"--file-selection", "--multiple", "--separator=\n",
                                                "--title=" + kPrompt, "--filename=/home/ann/Docs/"};
  const std::vector<std::string> threeFiles = {"/home/ann/Docs/a.txt", "/home/ann/Docs/b c.txt",
                                               "/home/ann/Docs/d.txt"};
  return {
      // macOS form.
      {"MacFolderTrailingSlash",
       Form::kMac,
       false,
       "",
       {{"osascript", "/Users/ann/Photos/\n", 0, ""}},
       nullptr,
       Outcome::kChosen,
       {"/Users/ann/Photos"},
       "osascript",
       MacFolderArgs(),
       {}},
      {"MacFolderSpacesAndSlashes",
       Form::kMac,
       false,
       "",
       {{"osascript", "  /Users/ann/My Photos//  \n", 0, ""}},
       nullptr,
       Outcome::kChosen,
       {"/Users/ann/My Photos"},
       "",
       {},
       {}},
      {"MacFolderCancelled",
       Form::kMac,
       false,
       "",
       {{"osascript", "", 1, kCancelledByUser}},
       nullptr,
       Outcome::kCancelled,
       {},
       "osascript",
       MacFolderArgs(),
       {}},
      {"MacFolderOnlySlashes",
       Form::kMac,
       false,
       "",
       {{"osascript", "/\n", 0, ""}},
       nullptr,
       Outcome::kCancelled,
       {},
       "",
       {},
       {}},
      {"MacFolderToolFails",
       Form::kMac,
       false,
       "",
       {{"osascript", "", 1, "execution error: Not authorized to send Apple events. (-1743)\n"}},
       nullptr,
       Outcome::kNoChooser,
       {},
       "",
       {},
       {}},
      {"MacFolderToolMissing",
       Form::kMac,
       false,
       "",
       {},
       nullptr,
       Outcome::kNoChooser,
       {},
       "",
       {},
       {}},
      {"MacFilesThreeInOrder",
       Form::kMac,
       true,
       R"(/Users/ann/"q"\docs)",
       {{"osascript", "/Users/ann/c.txt\n  /Users/ann/a b.txt \n\n/Users/ann/b.txt\n", 0, ""}},
       nullptr,
       Outcome::kChosen,
       {"/Users/ann/c.txt", "/Users/ann/a b.txt", "/Users/ann/b.txt"},
       "osascript",
       MacFilesArgs(R"("/Users/ann/\"q\"\\docs")"),
       {}},
      {"MacFilesCancelled",
       Form::kMac,
       true,
       "/Users/ann",
       {{"osascript", "", 1, kCancelledByUser}},
       nullptr,
       Outcome::kCancelled,
       {},
       "",
       {},
       {}},
      {"MacFilesEmptyAnswer",
       Form::kMac,
       true,
       "/Users/ann",
       {{"osascript", "\n \n", 0, ""}},
       nullptr,
       Outcome::kCancelled,
       {},
       "",
       {},
       {}},
      {"MacFilesToolMissing",
       Form::kMac,
       true,
       "/Users/ann",
       {},
       nullptr,
       Outcome::kNoChooser,
       {},
       "",
       {},
       {}},
      // Linux form.
      {"ZenityFolder",
       Form::kLinux,
       false,
       "",
       {{"zenity", "/home/ann/Photos/\n", 0, ""}},
       "DISPLAY",
       Outcome::kChosen,
       {"/home/ann/Photos"},
       "zenity",
       zenityFolder,
       {}},
      {"ZenityFolderKeepsEdgeSpaces",
       Form::kLinux,
       false,
       "",
       {{"zenity", " /home/ann/odd name /\n", 0, ""}},
       "DISPLAY",
       Outcome::kChosen,
       {" /home/ann/odd name "},
       "",
       {},
       {}},
      {"ZenityRootFolder",
       Form::kLinux,
       false,
       "",
       {{"zenity", "/\n", 0, ""}},
       "DISPLAY",
       Outcome::kChosen,
       {"/"},
       "",
       {},
       {}},
      {"ZenityOnWayland",
       Form::kLinux,
       false,
       "",
       {{"zenity", "/home/ann/x\n", 0, ""}},
       "WAYLAND_DISPLAY",
       Outcome::kChosen,
       {"/home/ann/x"},
       "",
       {},
       {}},
      {"ZenityFolderCancelled",
       Form::kLinux,
       false,
       "",
       {{"zenity", "", 1, ""}},
       "DISPLAY",
       Outcome::kCancelled,
       {},
       "",
       {},
       {}},
      {"ZenityFolderFails",
       Form::kLinux,
       false,
       "",
       {{"zenity", "", 255, "cannot open display\n"}},
       "DISPLAY",
       Outcome::kNoChooser,
       {},
       "",
       {},
       {}},
      {"NoDisplay",
       Form::kLinux,
       false,
       "",
       {{"zenity", "/home/ann\n", 0, ""}, {"kdialog", "/home/ann\n", 0, ""}},
       nullptr,
       Outcome::kNoChooser,
       {},
       "",
       {},
       {"zenity", "kdialog"}},
      {"KdialogFolder",
       Form::kLinux,
       false,
       "",
       {{"kdialog", "/home/ann/Music/\n", 0, ""}},
       "DISPLAY",
       Outcome::kChosen,
       {"/home/ann/Music"},
       "kdialog",
       {"--title=" + kPrompt, "--getexistingdirectory"},
       {}},
      {"ZenityPreferredOverKdialog",
       Form::kLinux,
       false,
       "",
       {{"zenity", "/a\n", 0, ""}, {"kdialog", "/b\n", 0, ""}},
       "DISPLAY",
       Outcome::kChosen,
       {"/a"},
       "",
       {},
       {"kdialog"}},
      {"NoToolFolder", Form::kLinux, false, "", {}, "DISPLAY", Outcome::kNoChooser, {}, "", {}, {}},
      {"ZenityFilesThreeInOrder",
       Form::kLinux,
       true,
       "/home/ann/Docs",
       {{"zenity", "/home/ann/Docs/a.txt\n/home/ann/Docs/b c.txt\n/home/ann/Docs/d.txt\n", 0, ""}},
       "DISPLAY",
       Outcome::kChosen,
       threeFiles,
       "zenity",
       zenityFiles,
       {}},
      {"ZenityFilesStartWithSlash",
       Form::kLinux,
       true,
       "/home/ann/Docs/",
       {{"zenity", "/home/ann/Docs/a.txt\n", 0, ""}},
       "DISPLAY",
       Outcome::kChosen,
       {"/home/ann/Docs/a.txt"},
       "zenity",
       zenityFiles,
       {}},
      {"ZenityFilesCancelled",
       Form::kLinux,
       true,
       "/home/ann",
       {{"zenity", "", 1, ""}},
       "DISPLAY",
       Outcome::kCancelled,
       {},
       "",
       {},
       {}},
      {"KdialogFilesThreeInOrder",
       Form::kLinux,
       true,
       "/home/ann/Docs",
       {{"kdialog", "/home/ann/Docs/a.txt\n/home/ann/Docs/b c.txt\n/home/ann/Docs/d.txt\n", 0, ""}},
       "DISPLAY",
       Outcome::kChosen,
       threeFiles,
       "kdialog",
       {"--title=" + kPrompt, "--getopenfilename", "/home/ann/Docs", "--multiple",
        "--separate-output"},
       {}},
      {"KdialogFilesFails",
       Form::kLinux,
       true,
       "/home/ann",
       {{"kdialog", "", 2, ""}},
       "DISPLAY",
       Outcome::kNoChooser,
       {},
       "",
       {},
       {}},
      {"NoDisplayFiles",
       Form::kLinux,
       true,
       "/home/ann",
       {{"zenity", "/x\n", 0, ""}},
       nullptr,
       Outcome::kNoChooser,
       {},
       "",
       {},
       {"zenity"}},
      {"NoToolFiles",
       Form::kLinux,
       true,
       "/home/ann",
       {},
       "DISPLAY",
       Outcome::kNoChooser,
       {},
       "",
       {},
       {}},
  };
}

INSTANTIATE_TEST_SUITE_P(platform, Choosers, ::testing::ValuesIn(ChooserCases()),
                         [](const auto& info) { return info.param.Label; });

// The system opener of the form this program is built for, and the other one.
#ifdef __APPLE__
const std::string kSystemOpener = "open", kOtherOpener = "xdg-open";
#else
const std::string kSystemOpener = "xdg-open", kOtherOpener = "open";
#endif

struct OpenCase {
  std::string Label;
  platform::Form Form;
  std::vector<FakeTool> Tools;
  bool Ok;
  std::string Checked;  // the opener that must have run, or ""
  std::vector<std::string> NotRun;
};
void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.Label;
}

class Opener : public ::testing::TestWithParam<OpenCase> {};

TEST_P(Opener, OpensThePathAsOneArgument) {
  const auto& c = GetParam();
  const std::string path = "/home/ann/My Docs/\"odd\" $(name)";
  FakeTools fake;
  for (const auto& tool : c.Tools) fake.Install(tool);
  auto st = Make(c.Form)->OpenPath(path);
  EXPECT_EQ(st.has_value(), c.Ok);
  if (!c.Checked.empty()) {
    EXPECT_EQ(fake.Calls(c.Checked), 1u);
    EXPECT_EQ(fake.Args(c.Checked), std::vector<std::string>{path});
  }
  for (const auto& name : c.NotRun) EXPECT_EQ(fake.Calls(name), 0u) << name;
}

INSTANTIATE_TEST_SUITE_P(
    platform, Opener,
    ::testing::Values(
        OpenCase{"MacOpens",
                 Form::kMac,
                 {{"open", "", 0, ""}, {"xdg-open", "", 0, ""}},
                 true,
                 "open",
                 {"xdg-open"}},
        OpenCase{
            "MacOpenerFails", Form::kMac, {{"open", "", 1, "does not exist\n"}}, false, "open", {}},
        OpenCase{"MacOpenerMissing", Form::kMac, {}, false, "", {}},
        OpenCase{"LinuxOpens",
                 Form::kLinux,
                 {{"xdg-open", "", 0, ""}, {"open", "", 0, ""}},
                 true,
                 "xdg-open",
                 {"open"}},
        OpenCase{
            "LinuxOpenerFails", Form::kLinux, {{"xdg-open", "", 4, ""}}, false, "xdg-open", {}},
        OpenCase{"LinuxOpenerMissing", Form::kLinux, {}, false, "", {}},
        OpenCase{"SystemFormUsesItsOwnOpener",
                 Form::kSystem,
                 {{"xdg-open", "", 0, ""}, {"open", "", 0, ""}},
                 true,
                 kSystemOpener,
                 {kOtherOpener}}),
    [](const auto& info) { return info.param.Label; });

const std::string kMessage = R"(無法安裝 Veltrane："<b>" & \ bad)";

struct TellCase {
  std::string Label;
  platform::Form Form;
  std::vector<FakeTool> Tools;
  bool Display;
  std::string Checked;  // the tool that must have shown the message, or ""
  std::vector<std::string> WantArgs;
  std::vector<std::string> NotRun;
};
void PrintTo(const TellCase& c, std::ostream* os) {
  *os << c.Label;
}

class Messages : public ::testing::TestWithParam<TellCase> {};

TEST_P(Messages, PrintAndShowWhenTheyCan) {
  const auto& c = GetParam();
  FakeTools fake;
  for (const auto& tool : c.Tools) fake.Install(tool);
  if (c.Display) fake.SetDisplay("DISPLAY");
  auto desktop = Make(c.Form);
  ::testing::internal::CaptureStdout();
  desktop->Tell(kMessage);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kMessage + "\n");
  if (!c.Checked.empty()) {
    EXPECT_EQ(fake.Calls(c.Checked), 1u);
    EXPECT_EQ(fake.Args(c.Checked), c.WantArgs);
  }
  for (const auto& name : c.NotRun) EXPECT_EQ(fake.Calls(name), 0u) << name;
}

const std::vector<std::string> kMacMessageArgs = {
    "-e",
    R"(display dialog "無法安裝 Veltrane：\"<b>\" & \\ bad" with title "Veltrane" buttons {"OK"} default button 1)"};
const std::vector<std::string> kZenityMessageArgs = {"--info", "--title=Veltrane", "--no-markup",
                                                     "--text=" + kMessage};

INSTANTIATE_TEST_SUITE_P(
    platform, Messages,
    ::testing::Values(TellCase{"MacDialog",
                               Form::kMac,
                               {{"osascript", "", 0, ""}},
                               false,
                               "osascript",
                               kMacMessageArgs,
                               {}},
                      TellCase{"MacDialogFails",
                               Form::kMac,
                               {{"osascript", "", 1, "no UI\n"}},
                               false,
                               "osascript",
                               kMacMessageArgs,
                               {}},
                      TellCase{"MacWithoutOsascript", Form::kMac, {}, false, "", {}, {}},
                      TellCase{"LinuxZenity",
                               Form::kLinux,
                               {{"zenity", "", 0, ""}, {"notify-send", "", 0, ""}},
                               true,
                               "zenity",
                               kZenityMessageArgs,
                               {"notify-send"}},
                      TellCase{"LinuxNotifySend",
                               Form::kLinux,
                               {{"notify-send", "", 0, ""}},
                               true,
                               "notify-send",
                               {"--", "Veltrane", kMessage},
                               {}},
                      TellCase{"LinuxWithoutDisplay",
                               Form::kLinux,
                               {{"zenity", "", 0, ""}},
                               false,
                               "",
                               {},
                               {"zenity"}},
                      TellCase{"LinuxWithoutTools", Form::kLinux, {}, true, "", {}, {}}),
    [](const auto& info) { return info.param.Label; });

}  // namespace
}  // namespace veltrane::platform
