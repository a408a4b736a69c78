// Json::Reader under hostile input: the nesting limit, deep documents on ordinary thread stacks,
// concurrent readers, and malformed texts that must end in a listed error.
#include "JsonTestSupport.h"

#include <gtest/gtest.h>
#include <suite/Handle.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using jsontest::narrow;
using jsontest::thrown;
using Json::Reader;
using Json::Value;

namespace {

// This is the text `thrown` builds, so comparing with it checks the exception type as well as the
// message.
const char kStackLimitError[] = "RuntimeError: Exceeded stackLimit in readValue().";

// Exactly `depth` values nested in each other.
std::wstring nestedArrays(int depth) { return std::wstring(depth, L'[') + std::wstring(depth, L']'); }

// The innermost `{}` is itself one level, so only depth - 1 openers are written: depth 3 gives
// {"a":{"a":{}}}. Depth must be at least 1, because the closing run is depth - 1 characters long.
std::wstring nestedObjects(int depth) {
  std::wstring text;
  for (int i = 1; i < depth; ++i) text += L"{\"a\":";
  text += L"{}";
  return text + std::wstring(depth - 1, L'}');
}

// Arrays and objects alternate around a 7, and the number counts as the last level: depth 3 gives
// [{"k":7}].
std::wstring nestedMixed(int depth) {
  std::wstring open;
  std::wstring close;
  for (int i = 1; i < depth; ++i) {
    // Openers are appended and closers prepended, so that the closers come out in reverse order
    // and each matches its opener.
    open += (i % 2) ? L"[" : L"{\"k\":";
    close = ((i % 2) ? L"]" : L"}") + close;
  }
  return open + L"7" + close;
}

// Folds the three ways a parse can end into one string: "parsed", "refused" for a false return, or
// the text of the exception. The tree is dropped, so tearing down a deep one is exercised too.
std::string parseOutcome(Reader& reader, const std::wstring& text) {
  Value root;
  std::string outcome;
  const std::string error = thrown([&] { outcome = reader.parse(text, root) ? "parsed" : "refused"; });
  return error == "no exception" ? outcome : error;
}

// One reader serves all four parses of a shape. The last two succeed only if the depth count is
// back at zero after the exception has left the parser halfway down.
TEST(JsonReaderNesting, LimitIsAThousandValuesAndTheNextParseStartsAfresh) {
  const struct {
    const char* name;
    std::function<std::wstring(int)> make;
  } shapes[] = {{"arrays", nestedArrays}, {"objects", nestedObjects}, {"mixed", nestedMixed}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Reader reader;
    EXPECT_EQ(parseOutcome(reader, shape.make(1000)), "parsed");
    EXPECT_EQ(parseOutcome(reader, shape.make(1001)), kStackLimitError);
    EXPECT_EQ(parseOutcome(reader, L"{\"small\":[1,2]}"), "parsed");
    EXPECT_EQ(parseOutcome(reader, shape.make(1000)), "parsed");
  }
}

TEST(JsonReaderNesting, FailedDeepParsesLeaveNoDepthBehind) {
  Reader reader;
  // The x sits at level 1000, just inside the limit, so this fails as a syntax error and not by
  // exception. A count that kept even one level per failure would show in the last parse below.
  const std::wstring failing = std::wstring(999, L'[') + L"x" + std::wstring(999, L']');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(parseOutcome(reader, failing), "refused");
  EXPECT_EQ(parseOutcome(reader, nestedArrays(1001)), kStackLimitError);
  // The outer array is level one and each child adds 999, reaching exactly 1000 twice. The second
  // child fits only if the levels of the first were given back.
  EXPECT_EQ(parseOutcome(reader, L"[" + nestedArrays(999) + L"," + nestedObjects(999) + L"]"), "parsed");
}

// Two texts never close and one is well formed. All must end the same way, since the limit is met
// on the way down, long before the closers matter.
std::vector<std::wstring> hostileDeepTexts() {
  std::wstring objects;
  for (int i = 0; i < 100000; ++i) objects += L"{\"a\":";
  return {std::wstring(100000, L'['), objects, std::wstring(100000, L'[') + L"1" + std::wstring(100000, L']')};
}

// The short parse after each throw shows that the same reader is still usable.
void expectDeepTextsThrowTheLimit() {
  for (const std::wstring& text : hostileDeepTexts()) {
    Reader reader;
    EXPECT_EQ(parseOutcome(reader, text), kStackLimitError);
    EXPECT_EQ(parseOutcome(reader, L"[1]"), "parsed");
  }
}

TEST(JsonReaderNesting, HundredThousandOpeningBracketsThrowOnTheMainThread) { expectDeepTextsThrowTheLimit(); }

// The exit code says only that the thread ran to its end; wrong outcomes are reported by the
// EXPECT lines inside.
DWORD WINAPI deepTextsThread(void*) {
  expectDeepTextsThrowTheLimit();
  return 0;
}

// A reserve of 0 asks for the executable's default. For any other size the flag is needed, as
// without it Windows takes the number as the initial commit and not as the reservation.
DWORD runOnThread(SIZE_T stackReserve) {
  suite::Handle thread(CreateThread(nullptr, stackReserve, deepTextsThread, nullptr,
                                    stackReserve ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr));
  // The error code is not zero, so callers expecting 0 also notice a thread that never started.
  if (!thread) return GetLastError();
  WaitForSingleObject(thread.Get(), INFINITE);
  DWORD code = 0;
  GetExitCodeThread(thread.Get(), &code);
  return code;
}

TEST(JsonReaderNesting, HundredThousandOpeningBracketsThrowOnAThreadWithTheDefaultStack) {
  EXPECT_EQ(runOnThread(0), 0u);
}

TEST(JsonReaderNesting, HundredThousandOpeningBracketsThrowOnAOneMegabyteStack) {
  // The common reservation of Windows hosts and the least Wine grants; a stack overflow would end the
  // process rather than fail this test.
  EXPECT_EQ(runOnThread(1024 * 1024), 0u);
}

TEST(JsonReaderNesting, ReadersOnDifferentThreadsCountTheirOwnDepth) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  // A manual-reset event rather than std::latch: libstdc++'s atomic waits can lose a wake-up on this target.
  suite::Handle start(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // This has to come before any thread exists: returning from the test with unjoined std::thread
  // objects would end the process.
  ASSERT_TRUE(start);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it; the locals taken by reference stay alive until
    // the joins below.
    threads.emplace_back([&, t] {
      Reader reader;
      // Even and odd threads use opposite shapes. A depth count shared between readers would add
      // up across threads, and texts of exactly 1000 levels would then throw.
      const std::wstring atLimit = (t % 2) ? nestedArrays(1000) : nestedObjects(1000);
      const std::wstring overLimit = (t % 2) ? nestedObjects(1001) : nestedArrays(1001);
      WaitForSingleObject(start.Get(), INFINITE);
      for (int round = 0; round < kRounds; ++round) {
        if (parseOutcome(reader, atLimit) != "parsed") ++wrong;
        if (parseOutcome(reader, overLimit) != kStackLimitError) ++wrong;
      }
    });
  }
  // The event stays signalled, so one call releases all four threads, including those that have
  // yet to reach the wait.
  SetEvent(start.Get());
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Every outcome of a malformed text: false with an error listed, or true with none; never an exception.
void expectOrderlyOutcome(Reader& reader, const std::wstring& text) {
  Value root;
  bool parsed = false;
  const std::string error = thrown([&] { parsed = reader.parse(text, root); });
  // ASSERT returns only from this helper; the calling loop goes on with its next text.
  ASSERT_EQ(error, "no exception") << narrow(text);
  ASSERT_EQ(reader.errors().empty(), parsed) << narrow(text);
}

// Packs both comment styles, escapes, a surrogate pair, the largest 64-bit number, empty
// containers and an empty name into one text, so that cuts and edits land inside each of them.
const std::wstring kRichDocument =
    L"/*saving in unicode*/\r\n{\"context_menu\":[{\"label\":911,\"velguid\":\"{A56E85B7-93E4-4a9c-868C}\","
    L"\"ui\":-1,\"r\":1.5e-3,\"big\":18446744073709551615},\"-\",// line\n"
    L"{\"label\":{\"enable\":961,\"disable\":962},\"esc\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD834\\uDD1E\","
    L"\"values\":[2,-0,true,false,null,[],{}],\"\":\"empty\"}]}";

TEST(JsonReaderMalformed, EveryPrefixOfADocumentEndsInAListedErrorOrSuccess) {
  Reader reader;
  {
    Value root;
    ASSERT_TRUE(reader.parse(kRichDocument, root));
  }
  // Runs from the empty text up to and including the whole document.
  for (std::size_t length = 0; length <= kRichDocument.size(); ++length)
    expectOrderlyOutcome(reader, kRichDocument.substr(0, length));
}

TEST(JsonReaderMalformed, EverySingleUnitChangeEndsInAListedErrorOrSuccess) {
  Reader reader;
  const wchar_t replacements[] = {L'"', L'\\', L'{', L'}', L'[', L']', L'/', L'*', L',', L':', L'\0', 0xD800, L'e', L'-'};
  // Each position gives fifteen texts: one with the unit removed and fourteen with it replaced,
  // among them by a NUL and a lone high surrogate.
  for (std::size_t at = 0; at < kRichDocument.size(); ++at) {
    std::wstring removed = kRichDocument;
    removed.erase(at, 1);
    expectOrderlyOutcome(reader, removed);
    for (wchar_t unit : replacements) {
      std::wstring changed = kRichDocument;
      changed[at] = unit;
      expectOrderlyOutcome(reader, changed);
    }
  }
}

TEST(JsonReaderMalformed, RandomFragmentsEndInAListedErrorOrSuccess) {
  const wchar_t* const fragments[] = {
      L"{", L"}", L"[", L"]", L",", L":", L"\"", L"\\", L"\\u", L"\\uD834", L"\\uDD1E", L"12", L"-", L".", L"e",
      L"E+", L"1.5", L"true", L"tr", L"null", L"false", L"/*", L"*/", L"//", L"\n", L" ", L"\"a\"", L"\"\"",
      L"\x0000", L"\xFFFF", L"\xD800", L"0x", L"18446744073709551616", L"/", L"*", L"u00", L"ab"};
  // With a fixed seed and plain remainders instead of library distributions, every run produces
  // the same texts.
  std::mt19937 random(7);
  Reader reader;
  for (int i = 0; i < 20000; ++i) {
    std::wstring text;
    const int count = 1 + static_cast<int>(random() % 40);
    for (int j = 0; j < count; ++j) {
      const wchar_t* fragment = fragments[random() % std::size(fragments)];
      // Building from the pointer would stop at the NUL and add nothing, so that fragment is made
      // by length.
      text += fragment[0] == L'\0' ? std::wstring(1, L'\0') : std::wstring(fragment);
    }
    expectOrderlyOutcome(reader, text);
  }
}

TEST(JsonReaderMalformed, LargeHostileTextsFinish) {
  // Names come from m99999 down to m0, largely against sorted order, which is the costly direction
  // for a container that keeps members sorted. The empty name at the end takes up the last comma.
  std::wstring reversedMembers = L"{";
  for (int i = 99999; i >= 0; --i) reversedMembers += L"\"m" + std::to_wstring(i) + L"\":" + std::to_wstring(i) + L",";
  reversedMembers += L"\"\":0}";
  // The 999 openers leave one level for what follows, so these texts end in a listed error and not
  // in the limit exception. The count of backslashes is odd, so after pairing one is left over and
  // the string never closes. No time is measured; each parse just has to return.
  const std::vector<std::wstring> texts = {
      std::wstring(999, L'[') + L"x" + std::wstring(500000, L']'),
      std::wstring(999, L'[') + std::wstring(500000, L','),
      std::wstring(200000, L'/'),
      L"[" + std::wstring(200000, L'"'),
      L"\"" + std::wstring(400001, L'\\'),
      L"[" + std::wstring(300000, L'1') + L"e5]",
      [] {
        std::wstring t = L"[";
        for (int i = 0; i < 100000; ++i) t += L"/* */\"\\u0041\",";
        return t + L"]";
      }(),
  };
  Reader reader;
  for (const std::wstring& text : texts) expectOrderlyOutcome(reader, text);
  Value root;
  ASSERT_TRUE(reader.parse(reversedMembers, root));
  // The 100000 numbered members and the one with the empty name.
  EXPECT_EQ(root.size(), 100001u);
  EXPECT_EQ(root.get(L"m12345", Value()).asInt(), 12345);
}

}  // namespace
