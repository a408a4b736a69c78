// The wire format on its own: every value type survives a frame, values that cannot travel are refused, and no
// malformed frame gets through or leaves an object behind.
#include <gtest/gtest.h>

#include <cstring>

#include <TestIds.h>

#include "IpcTestSupport.h"

using namespace ipctest;
using qxipc::Message;

namespace {

constexpr _VELGUID kCommand = ostra::test::kUnknownId;  // any id travels alike

// An object of another library: it answers no interface the format knows.
class Foreign final : public IVelUnknown {
 public:
  // Clears the out pointer and refuses whatever id is asked for, so an encoder that looks for a
  // collection, list or string object behind this pointer finds none.
  VELRESULT QueryInterface(const _VELGUID&, void** out) override {
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  uint64_t AddRef() override { return ++refs; }
  // Only counts and does not delete, because the tests keep these objects on the stack. A count of
  // 0 therefore leaves the object usable, and its count can still be read afterwards.
  uint64_t Release() override { return --refs; }
  // Starts at 0 rather than 1, as no reference stands for the creator. Back at 0, every reference
  // taken by a container has been given back.
  uint64_t refs = 0;
};

// `levels` collections, each holding the next under key 1.
KeyValues Nested(uint32_t levels) {
  // The root is not one of the levels: with levels = 2 this makes three collections, the root, one
  // under it and an empty innermost one. The depth tests count on that, since QXIPC_MAX_DEPTH
  // levels below a root must still be accepted.
  KeyValues top = NewCollection();
  KeyValues at = top;
  for (uint32_t i = 0; i < levels; ++i) {
    KeyValues next = NewCollection();
    // The parent takes its own reference, so the handles may move on down the chain while top
    // keeps all of it alive.
    at->SetObjectValue(1, next.Get());
    at = next;
  }
  return top;
}

// Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value.
// After a failed encode the caller still gets whatever is in the frame.
Bytes Request(qx::IKeyValueCollection* body) {
  Bytes frame;
  EXPECT_EQ(qxipc::EncodeRequest(7, kCommand, body, frame), S_OK);
  return frame;
}

// The payload size is the four bytes at offset 12 and counts what follows the header. The frame
// must hold at least a whole header: a shorter one would wrap the subtraction and be written past
// its end.
void SetPayloadSize(Bytes& frame) {
  uint32_t size = static_cast<uint32_t>(frame.size() - qxipc::kHeaderSize);
  memcpy(frame.data() + 12, &size, 4);
}

// A request frame whose body is the given bytes after the command and the body flag.
Bytes RequestWithBody(const Bytes& body) {
  Bytes frame = Request(nullptr);
  // A request without a body ends with its body flag, so the last byte can be turned to 1 to
  // announce the bytes appended next.
  frame.back() = 1;
  frame.insert(frame.end(), body.begin(), body.end());
  // Without the new size the frame would disagree with its own header, and the fault planted in
  // the body would not be what is tested.
  SetPayloadSize(frame);
  return frame;
}

// Appends the raw bytes of each argument in order, with no padding between them. The argument's
// type sets the width, which is why callers spell it out: Pack(uint32_t{1}, uint8_t{2}) gives the
// five bytes 1, 0, 0, 0, 2.
template <class... V>
Bytes Pack(const V&... values) {
  Bytes out;
  (out.insert(out.end(), reinterpret_cast<const uint8_t*>(&values), reinterpret_cast<const uint8_t*>(&values) + sizeof values), ...);
  return out;
}

class WireTest : public ::testing::Test {
 protected:
  // Runs after the locals of the test body are gone, so an object still counted here was leaked,
  // for instance by a decoder that gave up halfway through a body.
  void TearDown() override { EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveAll), 0u); }
};

TEST_F(WireTest, EveryValueTypeSurvivesRequestAndReply) {
  KeyValues values = FillAllTypes(kRequestSeed);
  Bytes frame;
  // The sequence number has its top bit set and differs between its half-bytes, so a narrowed or
  // sign-extended field would show.
  ASSERT_EQ(qxipc::EncodeRequest(0xA5A5A5A5, kEchoCommand, values.Get(), frame), S_OK);
  Message request;
  ASSERT_EQ(qxipc::DecodeFrame(frame.data(), frame.size(), request), S_OK);
  EXPECT_EQ(request.kind, qxipc::kFrameRequest);
  EXPECT_EQ(request.sequence, 0xA5A5A5A5u);
  EXPECT_TRUE(IsSameVelGuid(request.command, kEchoCommand));
  ASSERT_TRUE(request.body);
  // The decoded body must be a new object. Only then do equal dumps prove that the values
  // travelled in the bytes.
  EXPECT_NE(request.body.Get(), values.Get());
  EXPECT_EQ(Dump(request.body.Get()), Dump(values.Get()));

  // Encodes into the buffer that still holds the request. The decode below succeeds only if the
  // old bytes were replaced, not added to. The failing result also shows that an error reply may
  // carry a body.
  ASSERT_EQ(qxipc::EncodeReply(3, static_cast<HRESULT>(0x80070490), values.Get(), frame), S_OK);
  Message reply;
  ASSERT_EQ(qxipc::DecodeFrame(frame.data(), frame.size(), reply), S_OK);
  EXPECT_EQ(reply.kind, qxipc::kFrameReply);
  EXPECT_EQ(reply.result, static_cast<HRESULT>(0x80070490));
  EXPECT_EQ(Dump(reply.body.Get()), Dump(values.Get()));
}

// A null body must come back as null and an empty collection as a collection with no entries; a
// receiver can tell the two apart.
TEST_F(WireTest, NoBodyAndAnEmptyBodyStayApart) {
  Message none;
  Bytes frame = Request(nullptr);
  ASSERT_EQ(qxipc::DecodeFrame(frame.data(), frame.size(), none), S_OK);
  EXPECT_FALSE(none.body);
  Message empty;
  frame = Request(NewCollection().Get());
  ASSERT_EQ(qxipc::DecodeFrame(frame.data(), frame.size(), empty), S_OK);
  ASSERT_TRUE(empty.body);
  EXPECT_EQ(empty.body->GetCount(), 0u);
}

TEST_F(WireTest, ValuesThatCannotTravelAreRefused) {
  Foreign foreign;
  KeyValues withForeign = NewCollection();
  withForeign->SetObjectValue(5, &foreign);
  KeyValues listWithForeign = NewCollection();
  auto list = Ref<qx::IValueList>::Attach(qx::CreateValueList());
  list->AppendObject(&foreign);
  listWithForeign->SetObjectValue(1, list.Get());
  KeyValues cycle = NewCollection();
  // The collection now holds a reference to itself, so dropping the local handle alone would leave
  // it alive and fail the fixture's count.
  cycle->SetObjectValue(1, cycle.Get());
  KeyValues tooDeep = Nested(QXIPC_MAX_DEPTH + 1);
  KeyValues deepest = Nested(QXIPC_MAX_DEPTH);
  KeyValues huge = NewCollection();
  // The buffer by itself stays 16 bytes under the limit. The size field ends at offset 16, so the
  // header takes at least that much, and the 16-byte command and the body flag push the whole
  // frame over.
  Bytes big(QXIPC_MAX_FRAME - 16);
  ASSERT_TRUE(huge->SetBuffer(1, big.data(), static_cast<uint32_t>(big.size())));

  struct Case {
    const char* what;
    qx::IKeyValueCollection* body;
    HRESULT expected;
  } cases[] = {
      {"an object of another library", withForeign.Get(), QXIPC_E_UNSUPPORTED_VALUE},
      {"such an object inside a list", listWithForeign.Get(), QXIPC_E_UNSUPPORTED_VALUE},
      {"objects nested one level too deep", tooDeep.Get(), QXIPC_E_UNSUPPORTED_VALUE},
      {"objects nested exactly as deep as allowed", deepest.Get(), S_OK},
      {"a collection that holds itself", cycle.Get(), QXIPC_E_UNSUPPORTED_VALUE},
      {"a frame above the size limit", huge.Get(), QXIPC_E_TOO_LARGE},
  };
  for (const Case& c : cases) {
    Bytes frame;
    EXPECT_EQ(qxipc::EncodeRequest(1, kCommand, c.body, frame), c.expected) << c.what;
  }
  cycle->Clear();  // breaks the cycle
  // The containers give their references back here, while the object is still in scope, so that
  // its count can be compared with 0.
  withForeign->Clear();
  list->ClearItems();
  EXPECT_EQ(foreign.refs, 0u);
}

TEST_F(WireTest, MalformedFramesAreRefused) {
  Bytes sound = Request(FillAllTypes(kRequestSeed).Get());
  // Changes one byte in a copy, so each case starts from the same sound frame and carries a single
  // fault.
  auto mutate = [&](size_t at, uint8_t value) {
    Bytes copy = sound;
    copy[at] = value;
    return copy;
  };
  Bytes trailing = sound;
  trailing.push_back(0);
  Bytes longer = sound;
  // The size is written while the extra byte is present, then the byte is removed. The header thus
  // promises one byte more than the message holds.
  longer.push_back(0);
  SetPayloadSize(longer);
  longer.pop_back();
  Bytes overLimit(QXIPC_MAX_FRAME + 1);
  memcpy(overLimit.data(), sound.data(), qxipc::kHeaderSize);
  // The header agrees with the real length, so a size mismatch cannot be the reason for the
  // refusal.
  SetPayloadSize(overLimit);
  Bytes reply;
  qxipc::EncodeReply(1, S_OK, nullptr, reply);
  Bytes badKind = mutate(6, 3);
  Bytes deep;  // one more nested collection than allowed, written by hand since the encoder refuses it
  // The bound is inclusive, so one level more than allowed is written: a limit of 4 would give 5.
  // Each level is a collection of one entry, made of a count, a key, the object type and the
  // object kind 2 for a nested collection.
  for (uint32_t i = 0; i <= QXIPC_MAX_DEPTH; ++i) {
    Bytes level = Pack(uint32_t{1}, uint32_t{1}, uint8_t{qx::kTypeObject}, uint8_t{2});
    deep.insert(deep.end(), level.begin(), level.end());
  }
  // An entry count of 0 closes the innermost collection, which leaves the depth as the only fault.
  Bytes zero = Pack(uint32_t{0});
  deep.insert(deep.end(), zero.begin(), zero.end());
  // Nested collections, each within what one collection may hold, that together pass the frame's value limit.
  constexpr uint32_t kPerCollection = 60000;
  // The smallest number of full collections that exceeds the limit. Were the limit 1000000, the
  // division would give 16 and the sum 17, for 1020000 values.
  constexpr uint32_t kCollections = qxipc::kMaxValues / kPerCollection + 1;
  Bytes tooManyValues = Pack(kCollections);
  for (uint32_t c = 0; c < kCollections; ++c) {
    // The running number serves as the key, since a repeated key would be a fault of its own.
    Bytes head = Pack(c, uint8_t{qx::kTypeObject}, uint8_t{2}, kPerCollection);
    tooManyValues.insert(tooManyValues.end(), head.begin(), head.end());
    for (uint32_t i = 0; i < kPerCollection; ++i) {
      Bytes entry = Pack(i, uint8_t{qx::kTypeBool}, uint8_t{1});
      tooManyValues.insert(tooManyValues.end(), entry.begin(), entry.end());
    }
  }

  // In the handwritten bodies a count comes first, then for each entry a four-byte key, a type
  // byte and the value. Texts and buffers start with their length. An object starts with a kind
  // byte: 0 for null, 1 for a string, 2 for a collection, 3 for a list.
  struct Case {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"nothing", {}},
      {"half a header", Bytes(sound.begin(), sound.begin() + 10)},
      {"a wrong magic", mutate(0, 'x')},
      {"another version", mutate(4, 2)},
      {"an unknown kind", badKind},
      {"a body flag of 2", mutate(qxipc::kHeaderSize + 16, 2)},
      {"a byte after the payload", trailing},
      {"a payload size beyond the message", longer},
      {"a message above the size limit", overLimit},
      {"a bool of 2", RequestWithBody(Pack(uint32_t{1}, uint32_t{1}, uint8_t{qx::kTypeBool}, uint8_t{2}))},
      {"type 0", RequestWithBody(Pack(uint32_t{1}, uint32_t{1}, uint8_t{0}, uint32_t{0}))},
      {"type 18", RequestWithBody(Pack(uint32_t{1}, uint32_t{1}, uint8_t{18}, uint32_t{0}))},
      {"one key twice",
       RequestWithBody(Pack(uint32_t{2}, uint32_t{4}, uint8_t{qx::kTypeUInt8}, uint8_t{1}, uint32_t{4},
                            uint8_t{qx::kTypeUInt8}, uint8_t{2}))},
      {"a text longer than the message", RequestWithBody(Pack(uint32_t{1}, uint32_t{1}, uint8_t{14}, uint32_t{1000}))},
      {"a buffer size of 4 GiB", RequestWithBody(Pack(uint32_t{1}, uint32_t{1}, uint8_t{15}, uint32_t{0xFFFFFFFF}))},
      {"a count of more entries than sent", RequestWithBody(Pack(uint32_t{3}, uint32_t{1}, uint8_t{3}, uint8_t{1}))},
      {"an unknown object kind", RequestWithBody(Pack(uint32_t{1}, uint32_t{1}, uint8_t{17}, uint8_t{9}))},
      {"a string object with a NUL",
       RequestWithBody(Pack(uint32_t{1}, uint32_t{1}, uint8_t{17}, uint8_t{1}, uint32_t{2}, L'a', L'\0'))},
      {"a list item of type 5",
       RequestWithBody(Pack(uint32_t{1}, uint32_t{1}, uint8_t{17}, uint8_t{3}, uint32_t{1}, uint8_t{5}, uint16_t{1}))},
      {"a null list item",
       RequestWithBody(Pack(uint32_t{1}, uint32_t{1}, uint8_t{17}, uint8_t{3}, uint32_t{1}, uint8_t{17}, uint8_t{0}))},
      {"objects nested too deep", RequestWithBody(deep)},
      {"more values than a frame may hold", RequestWithBody(tooManyValues)},
  };
  for (const Case& c : cases) {
    Message out;
    EXPECT_EQ(qxipc::DecodeFrame(c.frame.data(), c.frame.size(), out), QXIPC_E_BAD_MESSAGE) << c.what;
    // A body read partly before the fault was met must not be handed out.
    EXPECT_FALSE(out.body) << c.what;
  }
}

TEST_F(WireTest, EveryTruncationOfASoundFrameIsRefused) {
  // The big buffer would make this quadratic: cut it to a few bytes but keep every other value.
  KeyValues small = FillAllTypes(kRequestSeed);
  small->SetBuffer(15, "abc", 3);
  Bytes sound = Request(small.Get());
  // Stops one short of the full size, because the uncut frame is valid and would be accepted.
  for (size_t size = 0; size < sound.size(); ++size) {
    Bytes cut(sound.begin(), sound.begin() + size);
    // Below a full header there is no size field to correct, and SetPayloadSize may not be called.
    // Above it, the corrected size makes the decoder find the cut inside the payload itself.
    if (size >= qxipc::kHeaderSize) SetPayloadSize(cut);  // a sender whose header agrees with the cut
    Message out;
    ASSERT_EQ(qxipc::DecodeFrame(cut.data(), cut.size(), out), QXIPC_E_BAD_MESSAGE) << "cut at " << size;
  }
}

}  // namespace
