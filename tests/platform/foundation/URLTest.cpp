// URLs: exactly the RFC 3986 references are accepted; file URLs and path components.
#include <gtest/gtest.h>

#include <string>

#include "FoundationTestSupport.h"

namespace {

using namespace zqv::rt;
using zqv::testsupport::Owned;
using zqv::testsupport::PoolScope;

// Parses text into a URL and hands the caller the one count it owns, or nil when the text is
// refused, so the tests wrap the result in Owned. The tests take URLs from strings, from a base,
// from file paths and from appended components, then compare the URL's own text with what is
// expected. Messages read the single parts, some of them percent-decoded, while the text of the
// URL stays encoded.
id url(const char* text) {
  Owned s(makeString(text));
  return CFURLCreateWithString(nullptr, s.get(), nullptr);
}

TEST(URL, AcceptsExactlyURIReferences) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // Relative references count as well, so a bare path, a lone query and even empty text are
  // accepted. A percent sign must be followed by two hex digits, which rules out %zz, and an
  // address in brackets must be closed.
  const Case cases[] = {
      {"http://example.com/a/b?q=1#frag", true},
      {"file:///tmp/a%20b.aiff", true},
      {"mailto:someone@example.com", true},
      {"urn:isbn:0451450523", true},
      {"relative/path", true},
      {"../up", true},
      {"?query", true},
      {"", true},
      {"http://[::1]:8080/", true},
      {"http://exa mple.com/", false},  // space
      {"http://example.com/%zz", false},
      {"http://example.com/a b", false},
      {"http://[::1/", false},
      {"caf\xc3\xa9", false},  // not ASCII
      {"a\"b", false},
      {"http://example.com/<tag>", false},
      {"1http://x", false},  // a scheme starts with a letter: this is a path with ':'
      {"not a url", false},
  };
  for (const Case& c : cases) {
    Owned u(url(c.text));
    EXPECT_EQ(static_cast<bool>(u), c.accepted) << c.text;
    if (u) {
      // An accepted URL gives its text back unchanged, with nothing normalized or escaped.
      EXPECT_EQ(toUTF8(CFURLGetString(u.get())), c.text);
    }
  }
  const UniChar withZero[] = {'a', 0, 'b'};
  Owned zero(CFStringCreateWithCharacters(nullptr, withZero, 3));
  EXPECT_EQ(CFURLCreateWithString(nullptr, zero.get(), nullptr), nil);
  EXPECT_EQ(CFURLCreateWithString(nullptr, nil, nullptr), nil);
}

TEST(URL, RelativeToBase) {
  Owned base(url("http://example.com/dir/page.html"));
  Owned rel(makeString("../other/x.txt"));
  // The base loses its last segment, page.html, leaving /dir/; the two dots then climb to the
  // root, and other/x.txt is added there.
  Owned resolved(CFURLCreateWithString(nullptr, rel.get(), base.get()));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(toUTF8(CFURLGetString(resolved.get())), "http://example.com/other/x.txt");
}

TEST(URL, Messages) {
  PoolScope pool;
  Owned u(url("file:///tmp/a%20b/c%C3%A9/"));
  EXPECT_EQ(send<BOOL>(u.get(), sel("isFileURL")), YES);
  // The path is decoded: %20 becomes a space, and %C3%A9 the two UTF-8 bytes of one accented
  // letter.
  EXPECT_EQ(toUTF8(send<id>(u.get(), sel("path"))), "/tmp/a b/c\xc3\xa9");
  // The path loses its trailing slash; hasDirectoryPath tells that it had one.
  EXPECT_EQ(send<BOOL>(u.get(), sel("hasDirectoryPath")), YES);
  // Only the path decides: a slash that ends the query or the fragment does not make a directory.
  for (const char* written : {"file:///tmp/x", "file:///tmp/x?y/", "file:///tmp/x#y/"}) {
    Owned plain(url(written));
    EXPECT_EQ(send<BOOL>(plain.get(), sel("hasDirectoryPath")), NO) << written;
  }
  // The root counts as a directory, and so does a path whose last slash is written as %2F or is
  // followed by a query.
  for (const char* written : {"file:///", "file:///tmp/x%2F", "file:///tmp/x//?q"}) {
    Owned folder(url(written));
    EXPECT_EQ(send<BOOL>(folder.get(), sel("hasDirectoryPath")), YES) << written;
  }
  EXPECT_EQ(toUTF8(send<id>(u.get(), sel("scheme"))), "file");
  EXPECT_EQ(toUTF8(send<id>(u.get(), sel("absoluteString"))), "file:///tmp/a%20b/c%C3%A9/");
  EXPECT_EQ(describe(u.get()), "file:///tmp/a%20b/c%C3%A9/");

  Owned web(url("https://example.com/x%2Fy?z"));
  EXPECT_EQ(send<BOOL>(web.get(), sel("isFileURL")), NO);
  // After decoding, %2F looks like any other separator, so the path alone no longer tells /x%2Fy
  // from /x/y.
  EXPECT_EQ(toUTF8(send<id>(web.get(), sel("path"))), "/x/y");
  Owned rel(url("just/relative"));
  // A relative reference has neither scheme nor host, and both come back as nil.
  EXPECT_EQ(send<id>(rel.get(), sel("scheme")), nil);
  EXPECT_EQ(send<id>(rel.get(), sel("host")), nil);

  // The host: without user information or port, decoded; empty for file:///.
  struct HostCase {
    const char* url;
    const char* host;
  } hosts[] = {
      {"file:///tmp/x", ""},
      {"file://localhost/tmp/x", "localhost"},
      {"https://user:pw@Example.com:8080/p", "Example.com"},
      {"http://[::1]:80/", "[::1]"},
      {"http://[::1]/", "[::1]"},
      {"file://my%20host/x", "my host"},
  };
  Owned q(url("file:///tmp/x.wav?format=flac&quality=0.5#part"));
  // The query comes without its question mark and stops before the fragment.
  EXPECT_EQ(toUTF8(send<id>(q.get(), sel("query"))), "format=flac&quality=0.5");
  EXPECT_EQ(toUTF8(send<id>(q.get(), sel("path"))), "/tmp/x.wav");
  // A URL without a question mark has a nil query.
  EXPECT_EQ(send<id>(u.get(), sel("query")), nil);
  for (const HostCase& c : hosts) {
    Owned u2(url(c.url));
    // The host keeps its letter case, and an IPv6 address keeps its brackets.
    EXPECT_EQ(toUTF8(send<id>(u2.get(), sel("host"))), c.host) << c.url;
  }

  id viaMessage = send<id, id>(lookUpClass("NSURL"), sel("URLWithString:"), stringWithUTF8("a b"));
  EXPECT_EQ(viaMessage, nil);
  id file = send<id, id>(lookUpClass("NSURL"), sel("fileURLWithPath:"), stringWithUTF8("/x/y"));
  EXPECT_EQ(toUTF8(CFURLGetString(file)), "file:///x/y");
}

TEST(URL, FileSystemPaths) {
  struct Case {
    const char* path;
    bool directory;
    const char* expected;
  };
  // A path is plain text, so #, ? and % are escaped as %23, %3F and %25; left alone they would
  // start a fragment, a query or an escape. A directory ends in exactly one slash, whether or not
  // the path came with one.
  const Case cases[] = {
      {"/tmp/voice.aiff", false, "file:///tmp/voice.aiff"},
      {"/tmp/with space/#1?%.aiff", false, "file:///tmp/with%20space/%231%3F%25.aiff"},
      {"/tmp/dir", true, "file:///tmp/dir/"},
      {"/tmp/dir/", true, "file:///tmp/dir/"},
      {"/caf\xc3\xa9", false, "file:///caf%C3%A9"},
  };
  for (const Case& c : cases) {
    Owned path(makeString(c.path));
    Owned u(CFURLCreateWithFileSystemPath(nullptr, path.get(), kCFURLPOSIXPathStyle, c.directory));
    ASSERT_TRUE(u) << c.path;
    EXPECT_EQ(toUTF8(CFURLGetString(u.get())), c.expected);
    // Opened in each round, so the autoreleased path string goes before the next case.
    PoolScope pool;
    // The path message drops trailing slashes, so /tmp/dir/ is expected back as /tmp/dir; a lone /
    // would be kept.
    std::string back = c.path;
    while (back.size() > 1 && back.back() == '/') back.pop_back();
    EXPECT_EQ(toUTF8(send<id>(u.get(), sel("path"))), back);
  }
  Owned empty(makeString(""));
  EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, empty.get(), kCFURLPOSIXPathStyle, false), nil);
  EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, nil, kCFURLPOSIXPathStyle, false), nil);
  Owned rel(makeString("here.txt"));
  Owned relative(CFURLCreateWithFileSystemPath(nullptr, rel.get(), kCFURLPOSIXPathStyle, false));
  ASSERT_TRUE(relative);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: a relative path still becomes an absolute file URL.
  EXPECT_EQ(toUTF8(CFURLGetString(relative.get())).rfind("file:///", 0), 0u);
}

TEST(URL, AppendingPathComponent) {
  struct Case {
    const char* base;
    const char* component;
    bool directory;
    const char* expected;
  };
  // The component is a single segment, so its slash is escaped: "a b/c?#%" becomes
  // a%20b%2Fc%3F%23%25. A separator is added only where the base lacks one, and the new segment
  // goes before any query or fragment, as in /d/x?q=1#f.
  const Case cases[] = {
      {"file:///tmp/", "out.aiff", false, "file:///tmp/out.aiff"},
      {"file:///tmp", "out.aiff", false, "file:///tmp/out.aiff"},
      {"file:///tmp/", "a b/c?#%", false, "file:///tmp/a%20b%2Fc%3F%23%25"},
      {"file:///tmp/", "sub", true, "file:///tmp/sub/"},
      {"http://host", "x", false, "http://host/x"},
      {"http://host/d?q=1#f", "x", false, "http://host/d/x?q=1#f"},
      {"file:///tmp/", "caf\xc3\xa9", false, "file:///tmp/caf%C3%A9"},
  };
  for (const Case& c : cases) {
    Owned base(url(c.base));
    ASSERT_TRUE(base) << c.base;
    Owned component(makeString(c.component));
    Owned u(
        CFURLCreateCopyAppendingPathComponent(nullptr, base.get(), component.get(), c.directory));
    ASSERT_TRUE(u) << c.base << " + " << c.component;
    EXPECT_EQ(toUTF8(CFURLGetString(u.get())), c.expected);
  }
  Owned base(url("file:///tmp/"));
  // Either argument being nil gives nil; the base is not returned in its place.
  EXPECT_EQ(CFURLCreateCopyAppendingPathComponent(nullptr, base.get(), nil, false), nil);
  Owned name(makeString("x"));
  EXPECT_EQ(CFURLCreateCopyAppendingPathComponent(nullptr, nil, name.get(), false), nil);
}

}  // namespace
