/*
 * Checks the JSON encoder against exact expected bytes, from single escaped strings up to whole
 * records. A record lists its members in a static kJsonFields tuple; Encode walks that tuple in
 * order and appends to the caller's string. Small helpers wrap the calls: Quoted and EncodeOk
 * return the text for comparison, and ExpectEncodingError also checks that a failed call leaves
 * the string as it was. The last tests build record graphs from shared pointers and nested lists,
 * to separate what must fail (cycles, too much depth) from what must not (mere sharing).
 */
#include "json/encoder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The surrounding quotes come from AppendString itself, so the expected texts include them.
std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendString(text, out);
  return out;
}

TEST(AppendString, Escapes) {
  const struct {
    // Views rather than C strings, because the NUL case needs its explicit length of 1; the bare
    // literal would be read as empty.
    std::string_view name, in, want;
  } kCases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc XYZ 019", R"("abc XYZ 019")"},
      {"html", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"tab lf cr", "\t\n\r", R"("\t\n\r")"},
      {"nul", std::string_view("\0", 1), R"("\u0000")"},
      {"0x01", "\x01", R"("\u0001")"},
      {"backspace formfeed", "\b\f", R"("\u0008\u000c")"},
      {"0x1f", "\x1f", R"("\u001f")"},
      {"0x7f slash apostrophe", "\x7f/'", "\"\x7f/'\""},
      {"two-byte", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"three-byte euro", "\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
      {"four-byte", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {"U+2028", "a\xE2\x80\xA8z", R"("a\u2028z")"},
      {"U+2029", "\xE2\x80\xA9", R"("\u2029")"},
      {"U+FFFD stays", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"0xFF", "\xFF", R"("\ufffd")"},
      {"stray continuation", "a\x80z", R"("a\ufffdz")"},
      {"cut three-byte then x", "\xE2\x82x", R"("\ufffd\ufffdx")"},
      {"cut three-byte at end", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"cut four-byte", "\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"overlong C0 80", "\xC0\x80", R"("\ufffd\ufffd")"},
      {"overlong E0 80 80", "\xE0\x80\x80", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate ED A0 80", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"F5 lead", "\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"mixed run", "ok\xC3\xA9<\xFF>\xE2\x80\xA8.", "\"ok\xC3\xA9\\u003c\\ufffd\\u003e\\u2028.\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

// Long plain runs are scanned in blocks: put each kind of stop byte at every offset of a text
// that spans a few blocks.
TEST(AppendString, StopAtEveryOffset) {
  const struct {
    std::string_view name, in, want;
  } kStops[] = {
      {"less", "<", "\\u003c"},      {"greater", ">", "\\u003e"},
      {"ampersand", "&", "\\u0026"}, {"quote", "\"", "\\\""},
      {"backslash", "\\", "\\\\"},   {"nul", std::string_view("\0", 1), "\\u0000"},
      {"0x1f", "\x1f", "\\u001f"},   {"two-byte", "\xC3\xA9", "\xC3\xA9"},
      {"stray", "\xFF", "\\ufffd"},  {"separator", "\xE2\x80\xA8", "\\u2028"},
  };
  // Forty plain bytes plus the stop give two full sixteen-byte blocks and a tail. At offset 15 the
  // separator E2 80 A8 has its first byte in one block and the rest in the next, which a block
  // scan must not take for ill-formed.
  constexpr std::size_t kLength = 40;
  for (const auto& stop : kStops) {
    for (std::size_t at = 0; at < kLength; ++at) {
      SCOPED_TRACE(std::string(stop.name) + " at " + std::to_string(at));
      // At least one 'b' always follows the stop, so each case also checks that plain copying
      // resumes after it.
      const std::string before(at, 'a'), after(kLength - at, 'b');
      EXPECT_EQ(Quoted(before + std::string(stop.in) + after),
                '"' + before + std::string(stop.want) + after + '"');
    }
  }
}

TEST(AppendString, AppendsToWhatIsThere) {
  std::string out = "x:";
  json::AppendString("<", out);
  EXPECT_EQ(out, R"(x:"\u003c")");
}

// PlainPrefix stops where AppendEscaped first writes something else, in the sixteen-byte steps
// and in the tail alike.
TEST(PlainPrefix, StopsAtTheFirstByteEscapingChanges) {
  const std::string plain(40, 'a');
  for (std::size_t at = 0; at <= plain.size(); ++at) {
    for (const char stop : {'"', '<', '\x01', '\x80'}) {
      std::string text = plain;
      // At offset 40 there is no byte to replace: the text stays plain and the prefix is its whole
      // length.
      if (at < text.size()) text[at] = stop;
      EXPECT_EQ(json::PlainPrefix(text), at) << at << " " << int(stop);
      std::string escaped;
      json::AppendEscaped(text, escaped);
      // AppendEscaped adds no quotes, so offsets in its output line up with the input as far as
      // the plain prefix goes.
      EXPECT_EQ(escaped.compare(0, at, text, 0, at), 0);
    }
  }
  EXPECT_EQ(json::PlainPrefix(""), 0u);
  // Slash, apostrophe and 0x7f are written as they are, so all three bytes count as plain.
  EXPECT_EQ(json::PlainPrefix("/'\x7f"), 3u);
}

// A record with one field of every kind, all omitted when empty, beside the same kinds always
// written.
struct Leaf {
  std::string A;
  static constexpr auto kJsonFields = std::tuple{json::Member("a", &Leaf::A)};
};

struct AllKinds {
  std::string Text;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  Leaf Nested;
  std::shared_ptr<const Leaf> Ref;
  // Three states: unset is null, set but empty is [], and filled is a list. Omission treats the
  // first two alike.
  std::optional<std::vector<Leaf>> MaybeList;

  static constexpr auto kJsonFields = std::tuple{
      json::Member("text", &AllKinds::Text), json::Member("list", &AllKinds::List),
      json::Member("map", &AllKinds::Map),   json::Member("nested", &AllKinds::Nested),
      json::Member("ref", &AllKinds::Ref),   json::Member("maybeList", &AllKinds::MaybeList)};
};

struct AllOmitted {
  std::string Text;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  Leaf Nested;
  std::shared_ptr<const Leaf> Ref;
  std::optional<std::vector<Leaf>> MaybeList;

  static constexpr auto kJsonFields =
      std::tuple{json::OmitEmpty("text", &AllOmitted::Text),
                 json::OmitEmpty("list", &AllOmitted::List),
                 json::OmitEmpty("map", &AllOmitted::Map),
                 json::OmitEmpty("nested", &AllOmitted::Nested),
                 json::OmitEmpty("ref", &AllOmitted::Ref),
                 json::OmitEmpty("maybeList", &AllOmitted::MaybeList)};
};

// Encodes into an empty string and shows the encoder's own error text if that fails.
template <class R>
std::string EncodeOk(const R& r) {
  std::string out;
  const base::Error err = json::Encode(r, out);
  EXPECT_FALSE(err) << err.text;
  return out;
}

// Always-written members show how emptiness looks for each kind: containers keep their brackets,
// while an unset reference or optional becomes null.
TEST(Encode, EmptyValuesByKind) {
  EXPECT_EQ(EncodeOk(AllKinds{}),
            R"({"text":"","list":[],"map":{},"nested":{"a":""},"ref":null,"maybeList":null})");
  // Only the nested record held by value survives omission.
  EXPECT_EQ(EncodeOk(AllOmitted{}), R"({"nested":{"a":""}})");

  // The optional has a value here, yet the list inside it is empty, and that is enough to omit the
  // member.
  AllOmitted presentButEmpty;
  presentButEmpty.MaybeList.emplace();
  EXPECT_EQ(EncodeOk(presentButEmpty), R"({"nested":{"a":""}})");
  // The same state in an always-written member gives [] and not null, so a reader can tell it from
  // an unset one.
  AllKinds presentEmptyList;
  presentEmptyList.MaybeList.emplace();
  EXPECT_EQ(EncodeOk(presentEmptyList),
            R"({"text":"","list":[],"map":{},"nested":{"a":""},"ref":null,"maybeList":[]})");
}

TEST(Encode, FilledValues) {
  AllOmitted r;
  r.Text = "t<";
  // Omission looks at members only: the empty string inside the list must still be written, or the
  // later elements would move up.
  r.List = {"x", "", "y\n"};
  r.Map = {{"k", "v&"}};
  r.Nested.A = "n";
  r.Ref = std::make_shared<const Leaf>(Leaf{"r"});
  r.MaybeList = std::vector<Leaf>{{"1"}, {"2"}};
  EXPECT_EQ(EncodeOk(r),
            R"({"text":"t\u003c","list":["x","","y\n"],"map":{"k":"v\u0026"},"nested":{"a":"n"},)"
            R"("ref":{"a":"r"},"maybeList":[{"a":"1"},{"a":"2"}]})");
}

struct Empty {
  static constexpr std::tuple<> kJsonFields{};
};

TEST(Encode, RecordWithNoMembersWritten) { EXPECT_EQ(EncodeOk(Empty{}), "{}"); }

// Takes the map type as a parameter so that one expected text can be held against maps with
// different iteration orders.
template <class M>
struct WithMap {
  M Map;
  static constexpr auto kJsonFields = std::tuple{json::Member("m", &WithMap::Map)};
};

TEST(Encode, MapMembersInByteOrder) {
  // The values number the entries in their expected order, 0 to 5. "B" (0x42) comes before "a"
  // (0x61), and "a" before the longer "ab".
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"b", "4"}, {"a", "2"}, {"B", "1"}, {"ab", "3"}, {"", "0"}, {"\xC3\xA9", "5"}};
  WithMap<std::map<std::string, std::string>> ordered;
  WithMap<std::unordered_map<std::string, std::string>> unordered;
  // This map iterates backwards, so it passes only if the encoder orders the keys itself instead
  // of relying on the map being sorted.
  WithMap<std::map<std::string, std::string, std::greater<>>> reversed;
  for (const auto& [k, v] : entries) {
    ordered.Map.emplace(k, v);
    unordered.Map.emplace(k, v);
    reversed.Map.emplace(k, v);
  }
  // 0xC3 sorts after every ASCII byte: the comparison is unsigned.
  const std::string wantBytes = R"({"m":{"":"0","B":"1","a":"2","ab":"3","b":"4",")"
                                "\xC3\xA9"
                                R"(":"5"}})";
  EXPECT_EQ(EncodeOk(ordered), wantBytes);
  EXPECT_EQ(EncodeOk(unordered), wantBytes);
  EXPECT_EQ(EncodeOk(reversed), wantBytes);
}

TEST(Encode, AppendsAfterExistingBytes) {
  std::string out = "prefix";
  ASSERT_FALSE(json::Encode(Leaf{"x"}, out));
  EXPECT_EQ(out, R"(prefix{"a":"x"})");
}

TEST(Encode, EscapesBeyondTheReservedRoom) {
  // Each "<" takes six bytes, far more than the unescaped size reserved up front.
  std::string want = R"({"a":")";
  for (int i = 0; i < 1000; ++i) want += "\\u003c";
  want += R"("})";
  EXPECT_EQ(EncodeOk(Leaf{std::string(1000, '<')}), want);
}

// Test-only records that the encoder cannot write: a reference back to an open record, and a
// chain deeper than kMaxDepth.
struct Node {
  std::string Name;
  std::shared_ptr<const Node> Next;
  // A vector may be declared with the still incomplete Node since C++17, which lets a record hold
  // its own kind by value.
  std::vector<Node> Children;
  static constexpr auto kJsonFields =
      std::tuple{json::Member("name", &Node::Name), json::OmitEmpty("next", &Node::Next),
                 json::OmitEmpty("children", &Node::Children)};
};

void ExpectEncodingError(const Node& n) {
  // Starts non-empty to show that a failure takes back what was already written without touching
  // the caller's earlier bytes.
  std::string out = "kept";
  const base::Error err = json::Encode(n, out);
  EXPECT_EQ(err.code, base::ErrorCode::kEncoding);
  EXPECT_FALSE(err.text.empty());
  EXPECT_EQ(out, "kept");
}

TEST(Encode, FailsOnCycle) {
  auto self = std::make_shared<Node>();
  self->Name = "self";
  self->Next = self;
  ExpectEncodingError(*self);

  // The cycle closes two references down, through a list element.
  auto root = std::make_shared<Node>();
  auto middle = std::make_shared<Node>();
  middle->Next = root;
  // The path runs from root to the child in its list, on to middle and back to root, so the search
  // for open records must carry through lists as well as references.
  root->Children.push_back(Node{"child", middle, {}});
  ExpectEncodingError(*root);
  self->Next = nullptr;  // break the ownership cycle so the test leaks nothing
  middle->Next = nullptr;
}

TEST(Encode, SharedButAcyclicReferencesAreFine) {
  // Reached twice, but never from within itself. Only a reference to a record still being written
  // is an error, so this one is written out in full both times.
  auto shared = std::make_shared<const Node>(Node{"s", nullptr, {}});
  Node n{"n", shared, {Node{"c", shared, {}}}};
  EXPECT_EQ(EncodeOk(n),
            R"({"name":"n","next":{"name":"s"},"children":[{"name":"c","next":{"name":"s"}}]})");
}

// Builds from the tail: each new record points to the one before, so Chain(3) is a head with two
// records behind it and Chain(0) is null, which must not be dereferenced.
std::shared_ptr<const Node> Chain(int records) {
  std::shared_ptr<const Node> head;
  for (int i = 0; i < records; ++i) head = std::make_shared<const Node>(Node{"n", head, {}});
  return head;
}

TEST(Encode, DepthLimit) {
  // Records at depth kMaxDepth are the deepest that can be written.
  std::string out;
  // The temporary pointer lives to the end of the full expression, which keeps the chain alive
  // during the call.
  EXPECT_FALSE(json::Encode(*Chain(json::kMaxDepth), out));
  ExpectEncodingError(*Chain(json::kMaxDepth + 1));

  // Lists count as levels too: a record holding a list of records uses two per record.
  Node deep{"d", nullptr, {}};
  // Each round wraps the record in a list inside a new record, two levels more. With an even limit
  // this ends one level too deep: a limit of 4 would give record, list, record, list, record.
  for (int i = 0; i < json::kMaxDepth / 2; ++i) deep = Node{"d", nullptr, {deep}};
  ExpectEncodingError(deep);
}

}  // namespace
