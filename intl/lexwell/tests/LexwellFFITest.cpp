/*
 * Drives the flat C-style interface from the caller's side: parse source into a resource, add it
 * to a bundle, format and query messages through the bundle, then hand everything back. A resource
 * comes back even when its source has errors, so the flag, not the pointer, reports them. Bundles
 * and resources are raw pointers that each test destroys or releases itself. The last test checks
 * the lossy UTF-8 conversion alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "intl/lexwell/LexwellFFI.h"

using namespace halvane::lexwell;

namespace {

std::string Str(const bqACString& aText) { return std::string(aText.BeginReading(), aText.Length()); }

TEST(LexwellFlatInterface, BundleRoundTrip) {
  bqCString locales[] = {bqCString("en-US"), bqCString("fr")};
  LexwellBundle* bundle = lexwell_bundle_new(locales, 2, false, nullptr);
  ASSERT_TRUE(bundle);
  bqTArray<bqCString> readBack;
  lexwell_bundle_get_locales(bundle, readBack);
  ASSERT_EQ(readBack.Length(), 2u);
  EXPECT_EQ(Str(readBack[1]), "fr");

  bool hasErrors = false;
  // Only the line "junk here" is faulty. The flag is set for it, yet hello, attrs and -t around it
  // stay usable.
  LexwellResource* res = lexwell_resource_new(
      bqCString("hello = Hi { $who }, { $n }\njunk here\nattrs =\n  .title = T\n-t = x\n"),
      &hasErrors);
  EXPECT_TRUE(hasErrors);
  bqTArray<bqCString> errors;
  lexwell_bundle_add_resource(bundle, res, false, errors);
  EXPECT_EQ(errors.Length(), 0u);
  lexwell_resource_release(res);  // the bundle keeps its own reference

  bqCString name1("who"), name2("n"), who("Bo");
  bqTArray<LocalizationArg> args;
  // The second field says which of the last two holds the value: 1 takes the string, 0 the number.
  // The struct points at name1 and who, so those locals must outlive the format calls.
  args.AppendElement(LocalizationArg{&name1, 1, 0, &who});
  args.AppendElement(LocalizationArg{&name2, 0, 3, nullptr});
  bqCString value;
  EXPECT_TRUE(lexwell_bundle_format_pattern(bundle, bqCString("hello"), bqCString(""), args,
                                            value, errors));
  EXPECT_EQ(Str(value), "Hi Bo, 3");

  // attrs has an attribute but no value, so formatting it with an empty attribute name fails.
  EXPECT_FALSE(lexwell_bundle_format_pattern(bundle, bqCString("attrs"), bqCString(""), args,
                                             value, errors));
  value.Truncate();
  EXPECT_TRUE(lexwell_bundle_format_pattern(bundle, bqCString("attrs"), bqCString("title"), args,
                                            value, errors));
  EXPECT_EQ(Str(value), "T");

  // Starts as true so that the later false must have been written by the call.
  bool hasValue = true;
  bqTArray<bqCString> attributes;
  EXPECT_TRUE(lexwell_bundle_get_message(bundle, bqCString("attrs"), &hasValue, attributes));
  EXPECT_FALSE(hasValue);
  ASSERT_EQ(attributes.Length(), 1u);
  EXPECT_EQ(Str(attributes[0]), "title");
  // The source defines t as a term (-t), and terms are not found as messages.
  EXPECT_FALSE(lexwell_bundle_get_message(bundle, bqCString("t"), &hasValue, attributes));
  EXPECT_FALSE(lexwell_bundle_has_message(bundle, bqCString("t")));
  lexwell_bundle_destroy(bundle);

  bqCString bad("en-US-!");
  EXPECT_FALSE(lexwell_bundle_new(&bad, 1, false, nullptr));
}

TEST(LexwellFlatInterface, TextElements) {
  bool hasErrors = true;
  LexwellResource* res = lexwell_resource_new(
      bqCString("m = Hello { $n ->\n  [one] one item\n *[other] { $n } items\n}\n-t = T\n"),
      &hasErrors);
  EXPECT_FALSE(hasErrors);
  bqTArray<LexwellTextElementItem> items;
  lexwell_resource_get_text_elements(res, items);
  // The placeables themselves yield no items. Text inside both variants does, in source order, and
  // the term's id comes without its hyphen.
  ASSERT_EQ(items.Length(), 4u);
  EXPECT_EQ(Str(items[0].text), "Hello ");
  EXPECT_EQ(Str(items[1].text), "one item");
  EXPECT_EQ(Str(items[2].text), " items");
  EXPECT_EQ(Str(items[3].id), "t");
  lexwell_resource_release(res);
}

TEST(LexwellFlatInterface, InvalidUtf8IsReplaced) {
  // The literals are split because a hex escape would otherwise swallow the following "b". The
  // cut-off pair E2 82 becomes one replacement character, not two.
  EXPECT_EQ(Utf8Lossy("a\xFF" "b\xE2\x82", 5), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(Utf8Lossy("\xED\xA0\x80", 3).substr(0, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8Lossy("\xC3\xA9", 2), "\xC3\xA9");
}

}  // namespace
