// Reading declaration texts: the forms the class tables use, letter case, and texts that cannot
// be read.
#include <gtest/gtest.h>

#include "Declarations.h"

namespace {

using namespace zqv::host;
using namespace zqv::host::detail;
using Kind = TypeInfo::Kind;

// Hands literal texts straight to parseMethod, parseEvent, parseConstant and parseProperty, with
// no runtime or bundle involved. Each parser fills the record passed to it and returns an error
// text, which is empty on success, so the checks compare against "". Table rows hold the expected
// record, and failures print the text that caused them.
TEST(DeclarationTest, MethodForms) {
  const struct {
    const char* text;
    const char* name;
    std::vector<Kind> parameters;
    Kind result;
    // Tells "stop()" from "continueSpeaking": both have no parameters and no result, but only the
    // first writes parentheses.
    bool hasList;
  } cases[] = {
      {"continueSpeaking", "continueSpeaking", {}, Kind::Nothing, false},
      {"volume as double", "volume", {}, Kind::Double, false},
      {"isSpeaking as Boolean", "isSpeaking", {}, Kind::Boolean, false},
      {"Age as Integer", "Age", {}, Kind::Integer, false},
      {"stop()", "stop", {}, Kind::Nothing, true},
      {"pauseSpeakingAtBoundary(boundary as integer)",
       "pauseSpeakingAtBoundary",
       {Kind::Integer},
       Kind::Nothing,
       true},
      {"availableVoice(index as integer) as String",
       "availableVoice",
       {Kind::Integer},
       Kind::String,
       true},
      {"startSpeakingString(Text as String, File as folderitem) as boolean",
       "startSpeakingString",
       {Kind::String, Kind::FolderItem},
       Kind::Boolean,
       true},
      {"attributesForVoice(voice as String) as NSVoiceZQV",
       "attributesForVoice",
       {Kind::String},
       Kind::Object,
       true},
      {"mix( a AS INTEGER ,b as DOUBLE )AS FolderItem",
       "mix",
       {Kind::Integer, Kind::Double},
       Kind::FolderItem,
       true},
  };
  for (const auto& c : cases) {
    MethodInfo info;
    ASSERT_EQ(parseMethod(c.text, info), "") << c.text;
    EXPECT_EQ(info.name, c.name) << c.text;
    // The sizes must agree before the loop below, which indexes info.parameters by the expected
    // count.
    ASSERT_EQ(info.parameters.size(), c.parameters.size()) << c.text;
    for (std::size_t i = 0; i < c.parameters.size(); ++i)
      EXPECT_EQ(info.parameters[i].type.kind, c.parameters[i]) << c.text;
    EXPECT_EQ(info.result.kind, c.result) << c.text;
    EXPECT_EQ(info.hasParameterList, c.hasList) << c.text;
  }
  MethodInfo info;
  ASSERT_EQ(parseMethod("attributesForVoice(voice as String) as NSVoiceZQV", info), "");
  // The table compares kinds only. For Kind::Object the class name says which class is meant, and
  // it keeps its spelling.
  EXPECT_EQ(info.result.className, "NSVoiceZQV");
  EXPECT_EQ(info.parameters[0].name, "voice");
}

TEST(DeclarationTest, TextsThatCannotBeRead) {
  // The texts cover missing names and types, a missing "as", an unclosed list, a trailing comma,
  // words after the result type, a leading digit and a dot in a type name.
  for (const char* text :
       {"", "   ", "broken(x as ) as integer", "f(x integer)", "f(x as integer", "f(x as integer,)",
        "f as", "f as integer extra", "1f", "f(x as a.b)", "f(,)", "f(x as integer) as"}) {
    MethodInfo info;
    EXPECT_NE(parseMethod(text, info), "") << '"' << text << '"';
  }
}

TEST(DeclarationTest, EventsConstantsAndProperties) {
  EventInfo event;
  ASSERT_EQ(
      parseEvent("willSpeakWord(Position as integer, Length as integer, Text as String)", event),
      "");
  EXPECT_EQ(event.name, "willSpeakWord");
  ASSERT_EQ(event.parameters.size(), 3u);
  EXPECT_EQ(event.parameters[2].type.kind, Kind::String);
  EventInfo withResult;
  // A parameter list followed by a result type is accepted for a method, but an event may not
  // declare a result.
  EXPECT_NE(parseEvent("happened(x as integer) as integer", withResult), "");

  const struct {
    const char* text;
    bool ok;
    // Constants must fit a signed 32-bit integer: 2147483647 is accepted and 2147483648, one more,
    // is refused. The field is 64 bits wide and is not compared in rows where ok is false.
    std::int64_t value;
  } constants[] = {
      {"NSSpeechWordBoundary=1", true, 1},
      {"NSSpeechImmediateBoundary=0", true, 0},
      {"Low = -2147483648", true, -2147483648LL},
      {"High=2147483647", true, 2147483647},
      {"TooHigh=2147483648", false, 0},
      {"NoValue=", false, 0},
      {"=3", false, 0},
      {"Two=1=2", false, 0},
      {"Word=x", false, 0},
  };
  for (const auto& c : constants) {
    ConstantInfo info;
    EXPECT_EQ(parseConstant(c.text, info).empty(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(info.value, c.value) << c.text;
    }
  }

  PropertyInfo property;
  ASSERT_EQ(parseProperty("Message as String", property), "");
  EXPECT_EQ(property.name, "Message");
  EXPECT_EQ(property.type.kind, Kind::String);
  PropertyInfo bad;
  // A property takes no parameter list, though the same text would have the form of a method.
  EXPECT_NE(parseProperty("Message(x as integer) as String", bad), "");
}

}  // namespace
