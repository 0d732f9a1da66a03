// Reading the protocol's lines: commands, their blocks and what is not a command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Protocol.h"

namespace {

using namespace sdzqv;
using Kind = Request::Kind;

// Feeds lines and collects the acknowledgements and the requests.
struct Fed {
  std::vector<std::string> replies;
  std::vector<Request> requests;
};
// One reader takes all the lines, so a block opened by SET or SPEAK stays open from one line to
// the next until a lone ".". An empty reply or an unset request means that the line produced none,
// and it is not recorded.
Fed feedAll(const std::vector<std::string>& lines) {
  RequestReader reader;
  Fed fed;
  for (const std::string& line : lines) {
    RequestReader::Step step = reader.feed(line);
    if (!step.reply.empty()) fed.replies.push_back(step.reply);
    if (step.request) fed.requests.push_back(*step.request);
  }
  return fed;
}

TEST(RequestReader, CommandsAndTheirBlocks) {
  const Fed fed = feedAll({"INIT", "SET", "rate=20", "language=en-US", ".", "SPEAK", "<speak>One",
                           "..", "..two</speak>", ".", "STOP", "LIST VOICES en GB", "QUIT"});
  // Only the two commands that open a block are acknowledged by the reader itself; the others come
  // out as requests alone.
  EXPECT_EQ(fed.replies, (std::vector<std::string>{kReceivingSettings, kReceivingMessage}));
  ASSERT_EQ(fed.requests.size(), 6u);
  EXPECT_EQ(fed.requests[0].kind, Kind::kInit);
  EXPECT_EQ(fed.requests[1].kind, Kind::kSet);
  EXPECT_EQ(fed.requests[1].parameters, (std::vector<std::pair<std::string, std::string>>{
                                            {"rate", "20"}, {"language", "en-US"}}));
  EXPECT_FALSE(fed.requests[1].badSyntax);
  // A data line that begins with a dot came with one more.
  EXPECT_EQ(fed.requests[2].kind, Kind::kSpeak);
  // The block's lines are joined by newlines with none at the end: ".." becomes ".",
  // "..two</speak>" becomes ".two</speak>", and the lone "." closes the block without being
  // counted.
  EXPECT_EQ(fed.requests[2].data, "<speak>One\n.\n.two</speak>");
  EXPECT_EQ(fed.requests[2].dataLines, 3u);
  EXPECT_EQ(fed.requests[3].kind, Kind::kStop);
  EXPECT_EQ(fed.requests[4].kind, Kind::kListVoices);
  EXPECT_EQ(fed.requests[4].arguments, (std::vector<std::string>{"en", "GB"}));
  EXPECT_EQ(fed.requests[5].kind, Kind::kQuit);
}

TEST(RequestReader, WhatIsNotACommand) {
  // Commands are matched exactly: lower case, a leading or trailing space, or one letter too many
  // makes a line unknown.
  for (const char* line : {"", "speak", "SPEAK ", "LIST", "LIST VOICESX", "HELLO", " INIT"}) {
    SCOPED_TRACE(line);
    const Fed fed = feedAll({line});
    EXPECT_EQ(fed.replies, std::vector<std::string>{kUnknownCommand});
    EXPECT_TRUE(fed.requests.empty());
  }
}

TEST(RequestReader, ParameterLinesWithoutNameOrValueAreBadSyntax) {
  for (const char* line : {"rate", "=5", "rate=", ""}) {
    SCOPED_TRACE(line);
    // The good line after the bad one shows that a syntax error marks the request but neither ends
    // the block nor stops the reading of parameters.
    const Fed fed = feedAll({"SET", line, "pitch=3", "."});
    ASSERT_EQ(fed.requests.size(), 1u);
    EXPECT_TRUE(fed.requests[0].badSyntax);
    EXPECT_EQ(fed.requests[0].parameters.back().first, "pitch");
  }
  // A value may hold "=".
  const Fed fed = feedAll({"SET", "synthesis_voice=a=b", "."});
  EXPECT_EQ(fed.requests.at(0).parameters.at(0).second, "a=b");
}

}  // namespace
