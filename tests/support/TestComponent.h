// The component library the stand-in tests load: SuiteTestComponent.dll, and SuiteTestNoCount.dll, the same
// without its GetObjectCount export.
#pragma once
#include <qxLib/qxComponent.h>

// {6A0E4C1B-2F3D-4E5A-9B8C-7D6E5F4A3B21}
constexpr _VELGUID kTestObjectId = {0x6A0E4C1B, 0x2F3D, 0x4E5A, {0x9B, 0x8C, 0x7D, 0x6E, 0x5F, 0x4A, 0x3B, 0x21}};
// {6A0E4C1B-2F3D-4E5A-9B8C-7D6E5F4A3B22}
constexpr _VELGUID kTestOtherObjectId = {0x6A0E4C1B, 0x2F3D, 0x4E5A, {0x9B, 0x8C, 0x7D, 0x6E, 0x5F, 0x4A, 0x3B, 0x22}};
// {0C9D8E7F-6A5B-4C3D-8E2F-1A0B9C8D7E6F}
constexpr _VELGUID IID_ITestComponent = {0x0C9D8E7F, 0x6A5B, 0x4C3D, {0x8E, 0x2F, 0x1A, 0x0B, 0x9C, 0x8D, 0x7E, 0x6F}};

struct ITestComponent : IVelUnknown {
  virtual HMODULE Module() = 0;          // the library that created the object
  virtual _VELGUID ObjectId() = 0;       // the object id it was created for

 protected:
  ~ITestComponent() = default;
};
