// The host's screenshots: a known picture written as PNG and read back through another decoder path.
#include <PngFile.h>
#include <TestFiles.h>
#include <suite/Ref.h>

#include <objbase.h>
#include <wincodec.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace {

using suite::Ref;
using suite::host::BgrPicture;
using suite::host::SavePng;

// Rows padded to four bytes, each pixel a different colour, so that a swapped channel, a flipped row or a
// misread padding byte all show.
struct Pattern {
  // The row size rounds up to a multiple of four: 7 pixels take 21 bytes and get a stride of 24.
  // Members initialise in declaration order, so `stride` has to stay declared before `bytes`,
  // whose size depends on it. The 0xEE fill is what remains in the padding.
  Pattern(UINT w, UINT h) : width(w), height(h), stride((w * 3 + 3) & ~3u), bytes(stride * h, 0xEE) {
    for (UINT y = 0; y < h; ++y)
      for (UINT x = 0; x < w; ++x) {
        BYTE* p = &bytes[y * stride + x * 3];
        // The casts keep the low eight bits, so wide pictures wrap: x = 7, y = 0 gives 259, stored
        // as 3.
        p[0] = static_cast<BYTE>(x * 37 + y);       // blue
        p[1] = static_cast<BYTE>(y * 53 + 7);       // green
        p[2] = static_cast<BYTE>(255 - x * 11 - y); // red
      }
  }
  // The result points into `bytes`, so the Pattern must outlive its use.
  BgrPicture Picture() const { return {width, height, stride, bytes.data()}; }
  UINT width, height, stride;
  std::vector<BYTE> bytes;
};

class PngFile : public ::testing::Test {
 protected:
  // S_FALSE passes too, and like S_OK it has to be balanced by a CoUninitialize.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }

  // The file's pixels as 24-bit BGR rows packed to `stride`, through WIC's own decoder choice.
  static HRESULT Decode(const std::wstring& path, GUID* container, UINT* width, UINT* height, UINT stride,
                        std::vector<BYTE>* rows) {
    Ref<IWICImagingFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  factory.Out());
    if (FAILED(hr)) return hr;
    Ref<IWICBitmapDecoder> decoder;
    // No vendor is preferred and no PNG decoder is named, so the container format read next tells
    // which kind of file WIC recognised.
    if (FAILED(hr = factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ,
                                                       WICDecodeMetadataCacheOnDemand, decoder.Out())))
      return hr;
    if (FAILED(hr = decoder->GetContainerFormat(container))) return hr;
    Ref<IWICBitmapFrameDecode> frame;
    if (FAILED(hr = decoder->GetFrame(0, frame.Out()))) return hr;
    if (FAILED(hr = frame->GetSize(width, height))) return hr;
    Ref<IWICFormatConverter> converter;
    if (FAILED(hr = factory->CreateFormatConverter(converter.Out()))) return hr;
    // Whatever pixel format the frame has, the rows come out in the byte order Pattern uses and
    // can be compared directly.
    if (FAILED(hr = converter->Initialize(frame.Get(), GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr,
                                          0.0, WICBitmapPaletteTypeCustom)))
      return hr;
    // GetSize has filled `*height` by now. The cast widens before the multiplication; a 7x5
    // picture with stride 24 needs 120 bytes.
    rows->assign(static_cast<size_t>(stride) * *height, 0xEE);
    return converter->CopyPixels(nullptr, stride, static_cast<UINT>(rows->size()), rows->data());
  }

  // gtest builds a new fixture object for each test, so the tests do not share this member.
  ostra::test::TempTree temp{L"png"};
};

TEST_F(PngFile, AKnownPictureReadsBackPixelForPixel) {
  // The strides are 4, 24, 192 and 3072, with one, three, no and no padding bytes. Each round
  // saves to the same path, so from the second on SavePng has to replace an existing file.
  struct Case {
    UINT width, height;
  } cases[] = {{1, 1}, {7, 5}, {64, 3}, {1024, 768}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    Pattern pattern(c.width, c.height);
    std::wstring path = temp.Root() + L"\\shot.png";
    ASSERT_EQ(SavePng(path.c_str(), pattern.Picture()), S_OK);

    FILE* f = _wfopen(path.c_str(), L"rb");
    ASSERT_NE(f, nullptr);
    unsigned char signature[8] = {};
    EXPECT_EQ(fread(signature, 1, sizeof signature, f), sizeof signature);
    fclose(f);
    const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_EQ(memcmp(signature, png, sizeof png), 0) << "a PNG file, whatever its name says";

    GUID container = {};
    UINT width = 0, height = 0;
    std::vector<BYTE> rows;
    ASSERT_EQ(Decode(path, &container, &width, &height, pattern.stride, &rows), S_OK);
    EXPECT_TRUE(IsEqualGUID(container, GUID_ContainerFormatPng));
    // The sizes are asserted before the row loop, which indexes `rows` by the expected height.
    ASSERT_EQ(width, c.width);
    ASSERT_EQ(height, c.height);
    // Only the pixel bytes count, 21 of 24 in a row of the 7-pixel picture; padding is not part of
    // the image.
    for (UINT y = 0; y < c.height; ++y)
      ASSERT_EQ(memcmp(&rows[y * pattern.stride], &pattern.bytes[y * pattern.stride], c.width * 3), 0)
          << "row " << y;
  }
}

TEST_F(PngFile, AFileThatCannotBeWrittenFailsAndLeavesNothing) {
  Pattern pattern(4, 4);
  std::wstring missingFolder = temp.Root() + L"\\absent\\shot.png";
  EXPECT_TRUE(FAILED(SavePng(missingFolder.c_str(), pattern.Picture())));
  EXPECT_EQ(GetFileAttributesW(missingFolder.c_str()), INVALID_FILE_ATTRIBUTES);

  std::wstring path = temp.Root() + L"\\shot.png";
  BgrPicture narrow = pattern.Picture();
  // Four pixels need 12 bytes and the stride says 11, the largest value that is still too small.
  narrow.stride = narrow.width * 3 - 1;
  EXPECT_EQ(SavePng(path.c_str(), narrow), E_INVALIDARG) << "rows shorter than their pixels";
  EXPECT_EQ(SavePng(path.c_str(), BgrPicture{}), E_INVALIDARG);
  // Both refused calls used this path, so one look shows that neither left a file.
  EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

// The fixture's thread is in the multithreaded apartment, which the writer keeps; the host's thread is in none,
// and the writer leaves it in none.
TEST_F(PngFile, SavesOnAThreadWithoutCOMAndLeavesItWithout) {
  Pattern pattern(3, 2);
  std::wstring path = temp.Root() + L"\\plain.png";
  // Starting from E_FAIL, neither check can pass unless the thread really assigned its result.
  HRESULT saved = E_FAIL, afterwards = E_FAIL;
  std::thread([&] {
    saved = SavePng(path.c_str(), pattern.Picture());
    // S_OK marks the first initialisation on this thread; an apartment left open in the other mode
    // would give RPC_E_CHANGED_MODE.
    afterwards = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(afterwards)) CoUninitialize();
  }).join();
  // The join above makes both results visible here without further locking.
  EXPECT_EQ(saved, S_OK);
  EXPECT_EQ(afterwards, S_OK) << "S_FALSE would mean the writer left its apartment open";
  EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
