// `zqv-host describe` on the speech bundle: both classes with their exact declarations, in
// registration order, the method table's form, and its exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

#include "ExpectedTables.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTool = std::string(ZQV_BUILD_DIR) + "/bin/zqv-host";
const std::string kBundle = std::string(ZQV_BUILD_DIR) + "/plugins/ZQVSpeech.so";

struct ToolRun {
  std::string output;  // standard output and standard error
  // Stays -1 unless the tool exits by itself, so a failed start or a death by signal never looks
  // like success.
  int status = -1;
};

ToolRun run(const std::string& arguments, const std::string& environment = "") {
  ToolRun result;
  // The shell runs this line. `environment` is put directly before the quoted tool path, so a
  // setting must end with a space, as in "ZQV_PLUGIN_DIR=/nonexistent ". Paths inside `arguments`
  // need their own quotes.
  const std::string command = environment + "'" + kTool + "' " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  // The pipe is read to its end first, so the tool cannot block on a full pipe while `pclose`
  // waits for it.
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(DescribeTest, PrintsBothClassesWithTheirExactDeclarations) {
  ToolRun result = run("describe '" + kBundle + "'");
  ASSERT_EQ(result.status, 0) << result.output;
  const std::string& out = result.output;
  // The line break in the search text keeps a longer class name with the same beginning from
  // matching.
  const auto synthesizer = out.find("class NSSpeechSynthesizerZQV\n");
  const auto voice = out.find("class NSVoiceZQV\n");
  ASSERT_NE(synthesizer, std::string::npos) << out;
  ASSERT_NE(voice, std::string::npos) << out;
  EXPECT_LT(synthesizer, voice) << "registration order";

  // Each table's rows, in order, each on its own line.
  std::string methods = "  methods (17, full form):\n";
  for (const auto& row : expected::kSynthesizerMethods)
    methods += "    " + std::string(row.declaration) + (row.setter ? "  [setter]" : "") + "\n";
  std::string shared = "  shared methods (5, full form):\n";
  for (const auto& row : expected::kSynthesizerSharedMethods) shared += "    " + row + "\n";
  std::string events = "  events (5):\n";
  for (const auto& row : expected::kSynthesizerEvents) events += "    " + row + "\n";
  std::string constants = "  constants (3):\n";
  for (const auto& row : expected::kSynthesizerConstants) constants += "    " + row + "\n";
  std::string voiceMethods = "  methods (10, full form):\n";
  for (const auto& row : expected::kVoiceMethods) voiceMethods += "    " + row + "\n";

  // Cutting the output at the second class keeps a row of one class from satisfying a check meant
  // for the other.
  const std::string synthesizerPart = out.substr(synthesizer, voice - synthesizer);
  const std::string voicePart = out.substr(voice);
  // The tables are joined into one text, so a missing, extra or reordered row, or a wrong count in
  // a heading, breaks the match.
  EXPECT_THAT(synthesizerPart, HasSubstr(methods + shared + events + constants));
  EXPECT_THAT(synthesizerPart, HasSubstr("  data size: " + std::to_string(sizeof(void*)) + "\n"));
  EXPECT_THAT(voicePart, HasSubstr(voiceMethods + "  shared methods (0):\n  events (0):\n"
                                                  "  constants (0):\n"));
}

TEST(DescribeTest, TheHostVersionDecidesTheMethodTableForm) {
  // 5.9 is the lowest version listed with the full form, and 5.8999 falls just short of it. "nan"
  // gets the full form and "none" the compact one.
  const struct {
    const char* version;
    const char* form;
  } cases[] = {{"5.9", "full form"},
               {"5.8999", "compact form"},
               {"nan", "full form"},
               {"none", "compact form"}};
  for (const auto& c : cases) {
    ToolRun result = run("describe '" + kBundle + "' --host-version " + c.version);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr(std::string("  methods (17, ") + c.form + "):\n"))
        << c.version;
    EXPECT_THAT(result.output, HasSubstr(std::string("  methods (10, ") + c.form + "):\n"))
        << c.version;
    // Shared methods keep the full form whatever the version, even where both method tables are
    // compact.
    EXPECT_THAT(result.output, HasSubstr("  shared methods (5, full form):\n")) << c.version;
  }
}

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

TEST(DescribeTest, BareNamesComeFromTheBundleFolder) {
  ToolRun found = run("describe ZQVSpeech.so");
  ASSERT_EQ(found.status, 0) << found.output;
  // The bare name was resolved to the full path in the build's plug-in folder, which the output
  // shows.
  EXPECT_THAT(found.output, HasSubstr("  bundle: " + kBundle + "\n"));

  ToolRun both = run("describe ZQVSpeech.so ZQVException.so");
  EXPECT_EQ(both.status, 0) << both.output;

  // The variable replaces the default folder. The failure must then fit on one line that gives the
  // full path once and names the variable, so the user can see where the folder came from.
  ToolRun moved = run("describe Bundle.so", "ZQV_PLUGIN_DIR=/nonexistent ");
  EXPECT_EQ(moved.status, 1);
  EXPECT_EQ(occurrences(moved.output, "/nonexistent/Bundle.so"), 1u) << moved.output;
  EXPECT_EQ(occurrences(moved.output, "\n"), 1u) << moved.output;
  EXPECT_THAT(moved.output, HasSubstr("ZQV_PLUGIN_DIR")) << moved.output;
}

TEST(DescribeTest, FailuresExitNonZeroAndSayWhy) {
  ToolRun missing = run("describe /nonexistent/Bundle.so");
  EXPECT_NE(missing.status, 0);
  // The file is named once, not again inside the loader's own reason.
  EXPECT_EQ(occurrences(missing.output, "/nonexistent/Bundle.so"), 1u) << missing.output;

  // This library exists but is no plug-in, so the error must name the entry point that was not
  // found, not the file as missing.
  ToolRun noEntry = run("describe '" + std::string(ZQV_BUILD_DIR) + "/lib/libzqvplatform.so'");
  EXPECT_NE(noEntry.status, 0);
  EXPECT_THAT(noEntry.output, HasSubstr("REALPluginMain"));

  // In turn: no command, no bundle, an unknown command, a version that is neither a number nor
  // "none", and an option without its value. Each must print the usage as well as fail.
  for (const char* arguments : {"", "describe", "frobnicate x.so", "describe --host-version x a",
                                "describe --host-version"}) {
    ToolRun bad = run(arguments);
    EXPECT_NE(bad.status, 0) << arguments;
    EXPECT_THAT(bad.output, HasSubstr("Usage")) << arguments;
  }

  // Asking for help counts as success, unlike the usage text printed after a bad call, and
  // describes no bundle.
  ToolRun help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.output, HasSubstr("zqv-host describe BUNDLE..."));
  EXPECT_THAT(help.output, Not(HasSubstr("class NSSpeechSynthesizerZQV")));
}

}  // namespace
