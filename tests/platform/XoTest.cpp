// The host utility library and the recycler: key conversion, UTF-16 text, truncation, byte swap,
// exception translation into the host's error log.
#include <gtest/gtest.h>

#include <stdexcept>

#include "host/Xo.h"
#include "platform/host/Host.h"
#include "platform/xo/Recycler.h"

namespace {

// Checks the Xo helpers and the recycler behind the UTF-16 string type against fixed inputs,
// several of them as tables of cases. The text and swap tests only compare return values, while
// the exception test needs a live host, because the reports are read back from its error log. The
// recycler test works with a count and a failure limit that outlive its strings, so it compares
// with a starting count and lifts the limit again.
Pelkit::UTF16String U(std::u16string_view text) { return Pelkit::UTF16String(text.begin(), text.end()); }

// A key gives the text after its first "=", with #{cr} turned into a newline. Text without the
// prefix, or with no "=", comes back as it was, #{cr} included.
TEST(XoZString, KeysBecomeTheirDefaultText) {
  struct Case {
    const char* key;
    std::string text;
  } cases[] = {
      {"$$$/KX/Effect/Name/ColorProfileConverter=Color Profile Converter", "Color Profile Converter"},
      {"$$$/Fenwire/FiltersAndEffects/Category/Utility=Utility", "Utility"},
      {"$$$/KX/Tintwell/LStr/0000=Color Profile Converter, v%ld.%ld#{cr}#{cr}Convert.",
       "Color Profile Converter, v%ld.%ld\n\nConvert."},
      {"$$$/KX/a=x=y", "x=y"},          // only the first "=" ends the path
      {"$$$/KX/Empty=", ""},
      {"plain text #{cr}", "plain text #{cr}"},   // not a key: unchanged
      {"$$$/NoDefault", "$$$/NoDefault"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Xo_ZStringToMBString(c.key), c.text);
  }
  EXPECT_EQ(Xo_ZStringToMBString(nullptr), "");
}

TEST(XoText, UTF16ToUTF8) {
  EXPECT_EQ(Xo_UTF16ToMBString(U(u"sRGB"), false), "sRGB");
  // These two characters take two and three bytes. The next case is a surrogate pair, which must
  // be joined into one four-byte sequence.
  EXPECT_EQ(Xo_UTF16ToMBString(U(u"\u00e9\u20ac"), false), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(Xo_UTF16ToMBString(U(u"\U0001F600"), false), "\xF0\x9F\x98\x80");
  // The flag puts the UTF-8 byte order mark in front. The literal is split because the "a" would
  // otherwise be read as part of the hex escape before it.
  EXPECT_EQ(Xo_UTF16ToMBString(U(u"a"), true), "\xEF\xBB\xBF" "a");
  // Unpaired halves become U+FFFD rather than invalid UTF-8.
  Pelkit::UTF16String lone;
  lone.push_back(u'x');
  lone.push_back(char16_t(0xD83D));
  lone.push_back(u'y');
  lone.push_back(char16_t(0xDE00));
  EXPECT_EQ(Xo_UTF16ToMBString(lone, false), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

TEST(XoText, TruncationNeverSplitsAPair) {
  const Pelkit::UTF16String text = U(u"ab\U0001F600cd");   // a b [hi lo] c d: 6 units
  struct Case {
    std::size_t max;
    // Units that must remain. A limit of 3 falls between hi and lo, so the cut moves back to 2,
    // while 4 takes in the whole pair.
    std::size_t kept;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 5}, {6, 6}, {60, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    Pelkit::UTF16String cut = text;
    Xo_TruncateStringToNumChars(cut, c.max);
    EXPECT_EQ(cut, text.substr(0, c.kept));
  }
}

TEST(XoSwap, ReversesTheFourBytes) {
  // The bytes 00 00 0C 48 read 48 0C 00 00 when reversed.
  EXPECT_EQ(Xo_LongSwap(0x00000C48u), 0x480C0000u);
  EXPECT_EQ(Xo_LongSwap(0xFFFFFFFEu), 0xFEFFFFFFu);
  EXPECT_EQ(Xo_LongSwap(Xo_LongSwap(0x12345678u)), 0x12345678u);
}

TEST(XoExceptions, TranslatedAndReportedToTheHost) {
  corvane::Host host;
  EXPECT_EQ(Xo_TranslateAndReportException(std::bad_alloc()), PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(Xo_TranslateAndReportException(std::runtime_error("The engine could not open the profile.")),
            PF_Err_INTERNAL_STRUCT_DAMAGED);
  EXPECT_EQ(Xo_TranslateAndReportException(std::logic_error("")), PF_Err_INTERNAL_STRUCT_DAMAGED);
  const auto log = host.ErrorLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "The engine could not open the profile.");
  EXPECT_FALSE(log[2].empty());   // an empty what() still gives the user a sentence
  // Shutting down first means that whatever is still counted was not given back.
  host.Shutdown();
  EXPECT_EQ(host.Live().total(), 0u) << host.Describe();
}

TEST(Recycler, CountsLiveBlocksAndFailsOnRequest) {
  const std::size_t before = corvane::xo::LiveRecyclerBlocks();
  {
    // A hundred units do not fit inside the string object, so one block is taken from the
    // recycler.
    Pelkit::UTF16String text(100, u'x');
    EXPECT_EQ(corvane::xo::LiveRecyclerBlocks(), before + 1);
  }
  EXPECT_EQ(corvane::xo::LiveRecyclerBlocks(), before);
  // One more allocation succeeds and the next one throws: the first string uses up the limit and
  // the second fails.
  corvane::xo::SetRecyclerFailAfter(1);
  Pelkit::UTF16String first(100, u'a');
  EXPECT_THROW(Pelkit::UTF16String(100, u'b'), std::bad_alloc);
  corvane::xo::SetRecyclerFailAfter(std::nullopt);
  EXPECT_NO_THROW(Pelkit::UTF16String(100, u'c'));
}

}  // namespace
