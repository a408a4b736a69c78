// Script values through the script-value object, as the module's value type uses them.
#include "VelHtmlTest.h"

#include <atomic>

namespace velhtml_test {
namespace {

// One value, initialised and cleared through the object.
class Value {
 public:
  // InitValue has to run before any other call sees v, and the destructor clears v however the
  // test ends, also when an ASSERT leaves it early.
  explicit Value(IHtmlScriptValues* values) : m_values(values) { m_values->InitValue(&v); }
  // A copy would duplicate the bytes of v, and both destructors would then clear the same storage.
  // CopyValue is the way to a second value.
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { m_values->ClearValue(&v); }
  VelScriptValue v;

 private:
  // A plain pointer that holds no reference. Values are locals of a test body, so they are cleared
  // before TearDown releases the object.
  IHtmlScriptValues* m_values;
};

class ScriptValues : public VelHtmlTest {
 protected:
  // The base fixture is set up first and torn down last, so the object lives wholly inside it. A
  // fatal failure here keeps the test body from running.
  void SetUp() override {
    VelHtmlTest::SetUp();
    values = Create<IHtmlScriptValues>(CLSID_VelHtmlScriptValues, IID_IHtmlScriptValues);
    ASSERT_TRUE(values);
  }
  void TearDown() override {
    values.Reset();
    VelHtmlTest::TearDown();
  }

  std::wstring Text(const VelScriptValue& v) {
    const wchar_t* text = nullptr;
    uint32_t length = 0;
    if (values->GetString(&v, &text, &length) != S_OK) return L"<none>";
    return std::wstring(text, length);
  }
  // The value's string form, taken from a copy so that the value itself stays as it is.
  std::wstring Converted(const VelScriptValue& v) {
    Value copy(values.Get());
    values->CopyValue(&copy.v, &v);
    // ConvertToString changes the value it is given. The check is EXPECT because ASSERT returns
    // without a value, which a function returning a string can't do.
    EXPECT_EQ(values->ConvertToString(&copy.v, 0), S_OK);
    return Text(copy.v);
  }
  // A failed ASSERT leaves only this helper; the calling test goes on with whatever v then holds.
  void Parse(VelScriptValue& v, const std::wstring& json) {
    ASSERT_EQ(values->ParseJson(&v, json.c_str(), static_cast<uint32_t>(json.size())), S_OK) << json;
  }

  Ref<IHtmlScriptValues> values;
};

TEST_F(ScriptValues, EachKindIsMadeReadAndShownAsScriptWritesIt) {
  // e is never set, so it stands for the empty kind in the table below and shows as "undefined",
  // unlike the null in z.
  Value s(values.Get()), n(values.Get()), d(values.Get()), b(values.Get()), z(values.Get()), e(values.Get());
  ASSERT_EQ(values->SetString(&s.v, L"abc", 3, 0xFFFF), S_OK);
  ASSERT_EQ(values->SetNumber(&n.v, -42, VELHTML_VALUE_INT, 0), S_OK);
  ASSERT_EQ(values->SetDouble(&d.v, 2.5), S_OK);
  ASSERT_EQ(values->SetBool(&b.v, 1), S_OK);
  ASSERT_EQ(values->SetNull(&z.v), S_OK);
  EXPECT_EQ(s.v.kind, VELHTML_VALUE_STRING);
  EXPECT_EQ(n.v.kind, VELHTML_VALUE_INT);

  struct Case {
    const char* what;
    // A reference to the test's own value. Converted works on a copy, so the kinds are still the
    // original ones for the typed reads after the loop.
    const VelScriptValue& value;
    const wchar_t* converted;
  } cases[] = {{"string", s.v, L"abc"}, {"int", n.v, L"-42"},  {"double", d.v, L"2.5"},
               {"bool", b.v, L"true"},  {"null", z.v, L"null"}, {"empty", e.v, L"undefined"}};
  for (const auto& c : cases) EXPECT_EQ(Converted(c.value), c.converted) << c.what;

  EXPECT_EQ(Text(s.v), L"abc");
  const wchar_t* text = nullptr;
  uint32_t length = 7;
  EXPECT_EQ(values->GetString(&n.v, &text, &length), DISP_E_TYPEMISMATCH) << "a number has no text of its own";
  int32_t i = 0;
  EXPECT_EQ(values->GetInt(&n.v, &i), S_OK);
  EXPECT_EQ(i, -42);
  // A double is read as an integer only if it is whole: 2.5 is refused here, while 3.0 below gives
  // 3.
  EXPECT_EQ(values->GetInt(&d.v, &i), DISP_E_TYPEMISMATCH) << "2.5 is no integer";
  ASSERT_EQ(values->SetDouble(&d.v, 3.0), S_OK);
  EXPECT_EQ(values->GetInt(&d.v, &i), S_OK);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(values->GetInt(&s.v, &i), DISP_E_TYPEMISMATCH);
  uint32_t flag = 0;
  EXPECT_EQ(values->GetBool(&b.v, &flag), S_OK);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(n.v.kind, VELHTML_VALUE_INT) << "reading never changes the value";

  Value empty(values.Get());
  ASSERT_EQ(values->SetString(&empty.v, nullptr, 0, 0), S_OK);
  EXPECT_EQ(Text(empty.v), L"");
  EXPECT_EQ(values->SetString(&empty.v, nullptr, 1, 0), E_POINTER);
}

TEST_F(ScriptValues, ObjectsAndArraysAreBuiltByMemberAndIndex) {
  Value object(values.Get()), name(values.Get()), member(values.Get()), out(values.Get());
  // An empty value becomes an object at its first member, as {"launchSource": 4} is built.
  ASSERT_EQ(values->SetString(&name.v, L"launchSource", 12, 0xFFFF), S_OK);
  ASSERT_EQ(values->SetNumber(&member.v, 4, VELHTML_VALUE_INT, 0), S_OK);
  ASSERT_EQ(values->SetMember(&object.v, &name.v, &member.v), S_OK);
  EXPECT_EQ(object.v.kind, VELHTML_VALUE_OBJECT);
  EXPECT_EQ(Converted(object.v), L"{\"launchSource\":4}");
  ASSERT_EQ(values->GetMember(&object.v, &name.v, &out.v), S_OK);
  int32_t n = 0;
  EXPECT_EQ(values->GetInt(&out.v, &n), S_OK);
  EXPECT_EQ(n, 4);
  ASSERT_EQ(values->SetString(&name.v, L"missing", 7, 0xFFFF), S_OK);
  EXPECT_EQ(values->GetMember(&object.v, &name.v, &out.v), DISP_E_MEMBERNOTFOUND);
  // out still held the 4 from the lookup before. A failed lookup empties it, so an old result
  // can't pass for a new one.
  EXPECT_EQ(out.v.kind, VELHTML_VALUE_EMPTY);
  // member holds the number 4, and a number is not turned into the name "4".
  EXPECT_EQ(values->SetMember(&object.v, &member.v, &member.v), DISP_E_TYPEMISMATCH) << "a name is a string";

  Value list(values.Get());
  Parse(list.v, L"[{\"list\":1,\"guid\":\"{A}\",\"itemguid\":\"itemguid\"},7]");
  uint32_t length = 0;
  ASSERT_EQ(values->GetLength(&list.v, &length), S_OK);
  EXPECT_EQ(length, 2u);
  ASSERT_EQ(values->GetAt(&list.v, 0, &out.v), S_OK);
  ASSERT_EQ(values->SetString(&name.v, L"itemguid", 8, 0xFFFF), S_OK);
  Value item(values.Get());
  ASSERT_EQ(values->GetMember(&out.v, &name.v, &item.v), S_OK);
  EXPECT_EQ(Text(item.v), L"itemguid");
  // Indexes run from 0 to length - 1, so with two elements index 2 is the first one refused.
  EXPECT_EQ(values->GetAt(&list.v, 2, &out.v), DISP_E_BADINDEX);
  EXPECT_EQ(values->GetLength(&object.v, &length), DISP_E_TYPEMISMATCH);
  // Append makes [{...},7] into [{...},7,4], then SetAt replaces the object at index 0, which
  // gives [4,7,4]. member is used twice and keeps its own 4.
  ASSERT_EQ(values->Append(&list.v, &member.v), S_OK);
  ASSERT_EQ(values->SetAt(&list.v, 0, &member.v), S_OK);
  EXPECT_EQ(Converted(list.v), L"[4,7,4]");
}

TEST_F(ScriptValues, JsonTextReadsBackAsItWasWrittenAndAnythingElseIsRefused) {
  // The comparison is on exact text, so each entry is already in the form the writer gives: no
  // spaces, and numbers as it prints them. 2147483648 is one past the largest int32_t and must
  // come back unchanged next to the two int limits.
  const wchar_t* kept[] = {
      L"[]", L"{}", L"[1,-2,2147483647,-2147483648]", L"[2147483648,0.5,-1e+300]", L"\"a\\\"b\\\\c\\n\\u0001\"",
      L"{\"a\":[true,false,null],\"b\":{\"c\":\"\u00e9\"}}", L"[[[[[]]]]]",
  };
  // Inside an array, which converts to its JSON text (a string alone converts to itself).
  for (const wchar_t* json : kept) {
    Value v(values.Get());
    std::wstring text = std::wstring(L"[") + json + L"]";
    Parse(v.v, text);
    EXPECT_EQ(Converted(v.v), text);
  }
  // Each text breaks the syntax in one way. The one with the line break holds the raw character
  // inside quotes, whereas the kept string above has it escaped as a backslash and n.
  const wchar_t* refused[] = {L"", L"[1,]", L"{\"a\"}", L"01", L"[1] 2", L"'a'", L"{a:1}", L"\"\n\"", L"tru"};
  for (const wchar_t* json : refused) {
    Value v(values.Get());
    EXPECT_EQ(values->ParseJson(&v.v, json, static_cast<uint32_t>(wcslen(json))), E_INVALIDARG) << json;
    // Nothing of a partly good text is kept: "[1] 2" starts with a complete array, and the value
    // is still empty afterwards.
    EXPECT_EQ(v.v.kind, VELHTML_VALUE_EMPTY);
  }
}

TEST_F(ScriptValues, StorageCopiedByteByByteIsToldApartFromTheFrameworksOwn) {
  // The misuse count is compared with its value at the start, so earlier misuses don't matter. The
  // live count below is compared with exact numbers, so no value may be left over from before.
  DWORD misuses = VelHtmlTestValueMisuse();
  // Bare structs instead of Value, because the test needs the byte copy that Value forbids and
  // must choose itself when each one is cleared.
  VelScriptValue a;
  values->InitValue(&a);
  ASSERT_EQ(values->SetString(&a, L"text", 4, 0), S_OK);
  EXPECT_EQ(VelHtmlTestLiveValues(), 1u);
  VelScriptValue b = a;  // what the value type must never do
  EXPECT_EQ(values->ClearValue(&a), S_OK);
  // a and b name the same storage. Clearing a freed it, so b is refused, which is the first misuse
  // counted.
  EXPECT_EQ(values->ClearValue(&b), E_HANDLE) << "freed once only";
  const wchar_t* text = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(values->SetString(&a, L"again", 5, 0), S_OK);
  // b now names the storage of the second string. Once a is cleared, even reading through b is
  // refused, which is the second misuse.
  b = a;
  values->ClearValue(&a);
  EXPECT_EQ(values->GetString(&b, &text, &length), E_HANDLE);
  EXPECT_EQ(VelHtmlTestValueMisuse(), misuses + 2);
  EXPECT_EQ(VelHtmlTestLiveValues(), 0u);
}

TEST_F(ScriptValues, TwoThreadsWorkOnValuesOfTheirOwnAtOnce) {
  DWORD misuses = VelHtmlTestValueMisuse();
  std::atomic<int> wrong{0};
  // The threads share only the script-value object; each value is a local of one thread.
  // Mismatches go into an atomic counter that is checked after both are done.
  auto work = [&](int seed) {
    for (int i = 0; i < 300; ++i) {
      Value object(values.Get()), name(values.Get()), member(values.Get()), copy(values.Get());
      values->SetString(&name.v, L"k", 1, 0xFFFF);
      values->SetNumber(&member.v, seed + i, VELHTML_VALUE_INT, 0);
      values->SetMember(&object.v, &name.v, &member.v);
      values->CopyValue(&copy.v, &object.v);
      Value out(values.Get());
      int32_t n = 0;
      // The results of the building calls above are not looked at, since a failure in one of them
      // shows here. The read goes through the copy, so CopyValue is tested too.
      if (values->GetMember(&copy.v, &name.v, &out.v) != S_OK || values->GetInt(&out.v, &n) != S_OK ||
          n != seed + i)
        ++wrong;
    }
  };
  // The seeds keep the numbers apart, 1000000 to 1000299 here and 0 to 299 on the test's thread,
  // so a value taken from the other thread would be noticed.
  std::thread other(work, 1000000);
  work(0);
  other.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(VelHtmlTestValueMisuse(), misuses);
}

TEST_F(ScriptValues, AnInjectedFailureIsAnsweredAndLogged) {
  Value s(values.Get());
  values->SetString(&s.v, L"x", 1, 0);
  // Clearing drops the record of the SetString above, so record 0 is the first GetString.
  // Operation 7 is GetString, as the failure set for it shows.
  VelHtmlTestValueClear();
  VelHtmlTestSetValueFailure(7, E_ACCESSDENIED);
  const wchar_t* text = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(values->GetString(&s.v, &text, &length), E_ACCESSDENIED);
  EXPECT_EQ(text, nullptr);
  // S_OK takes the injected failure away again. The refused call and the successful one are both
  // logged, hence the count of 2.
  VelHtmlTestSetValueFailure(7, S_OK);
  EXPECT_EQ(values->GetString(&s.v, &text, &length), S_OK);
  ASSERT_EQ(VelHtmlTestValueCount(), 2u);
  VelHtmlValueRecord r;
  ASSERT_TRUE(VelHtmlTestValueGet(0, &r));
  EXPECT_EQ(r.operation, 7u);
  EXPECT_EQ(r.result, E_ACCESSDENIED);
  EXPECT_EQ(r.kind, VELHTML_VALUE_STRING);
}

}  // namespace
}  // namespace velhtml_test
