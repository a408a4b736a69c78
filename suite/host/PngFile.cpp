#include "PngFile.h"

#include <suite/Ref.h>

#include <objbase.h>
#include <wincodec.h>

namespace suite::host {
namespace {

// COM for the length of one save: a thread already in an apartment of the other kind keeps it.
class ComForCall {
 public:
  ComForCall() : m_hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComForCall(const ComForCall&) = delete;
  ComForCall& operator=(const ComForCall&) = delete;
  ~ComForCall() {
    if (SUCCEEDED(m_hr)) CoUninitialize();
  }
  HRESULT Result() const { return m_hr == RPC_E_CHANGED_MODE ? S_OK : m_hr; }

 private:
  HRESULT m_hr;
};

HRESULT Encode(const wchar_t* path, const BgrPicture& picture) {
  Ref<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                factory.Out());
  if (FAILED(hr)) return hr;
  Ref<IWICStream> stream;
  if (FAILED(hr = factory->CreateStream(stream.Out()))) return hr;
  if (FAILED(hr = stream->InitializeFromFilename(path, GENERIC_WRITE))) return hr;
  Ref<IWICBitmapEncoder> encoder;
  if (FAILED(hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.Out()))) return hr;
  if (FAILED(hr = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache))) return hr;
  Ref<IWICBitmapFrameEncode> frame;
  if (FAILED(hr = encoder->CreateNewFrame(frame.Out(), nullptr))) return hr;
  if (FAILED(hr = frame->Initialize(nullptr))) return hr;
  if (FAILED(hr = frame->SetSize(picture.width, picture.height))) return hr;
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (FAILED(hr = frame->SetPixelFormat(&format))) return hr;
  // An encoder may only offer a format near the one asked for; the rows are written as they are.
  if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
  if (FAILED(hr = frame->WritePixels(picture.height, picture.stride, picture.stride * picture.height,
                                     const_cast<BYTE*>(picture.rows))))
    return hr;
  if (FAILED(hr = frame->Commit())) return hr;
  return encoder->Commit();
}

}  // namespace

HRESULT SavePng(const wchar_t* path, const BgrPicture& picture) {
  if (!path || !picture.rows || picture.width == 0 || picture.height == 0 || picture.stride < picture.width * 3)
    return E_INVALIDARG;
  ComForCall com;
  if (FAILED(com.Result())) return com.Result();
  HRESULT hr = Encode(path, picture);
  // Half a file is worse than none: the caller reports the failure and nothing misleading is left behind.
  if (FAILED(hr)) DeleteFileW(path);
  return hr;
}

}  // namespace suite::host
