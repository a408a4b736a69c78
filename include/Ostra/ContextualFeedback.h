// The contextual-feedback prompt as callers reach it: a launcher that keeps a request and shows the survey page,
// and the trigger that decides whether the prompt may appear now.
#pragma once
#include <qxLib/qxCollection.h>

// {2C38A848-6DF5-4D23-8552-C3038EF08C98}
constexpr _VELGUID CLSID_ContextualFeedbackLauncher = {
    0x2C38A848, 0x6DF5, 0x4D23, {0x85, 0x52, 0xC3, 0x03, 0x8E, 0xF0, 0x8C, 0x98}};
// {682F199C-5B92-4FAB-A9AB-A6EBA58965A4}
constexpr _VELGUID IID_IFeedbackLauncher = {0x682F199C, 0x5B92, 0x4FAB, {0xA9, 0xAB, 0xA6, 0xEB, 0xA5, 0x89, 0x65, 0xA4}};
// {27ADC130-A7C5-41B8-83E1-4244AA1A9BC5}
constexpr _VELGUID CLSID_ContextualFeedback = {0x27ADC130, 0xA7C5, 0x41B8, {0x83, 0xE1, 0x42, 0x44, 0xAA, 0x1A, 0x9B, 0xC5}};
// {952872B8-0575-4EDA-B7C0-D2C16C8A5649}
constexpr _VELGUID IID_IFeedbackTrigger = {0x952872B8, 0x0575, 0x4EDA, {0xB7, 0xC0, 0xD2, 0xC1, 0x6C, 0x8A, 0x56, 0x49}};

inline constexpr uint32_t kDefaultFeedbackId = 105691;

// Request keys.
enum : uint32_t {
  kFeedbackRequestVersion = 0,  // u32, required
  kFeedbackRequestFirst = 1,    // object, handed to the page as key 4
  kFeedbackRequestSecond = 2,   // object, handed to the page as key 5
  kFeedbackRequestForce = 3,    // bool: only the window check applies
};

// Page parameter keys.
enum : uint32_t {
  kFeedbackPageId = 0,
  kFeedbackPageVersion = 1,
  kFeedbackPageFirst = 4,
  kFeedbackPageSecond = 5,
  kFeedbackPageRoot = 6,
};

struct IFeedbackLauncher : IVelUnknown {
  [[nodiscard]] virtual HRESULT Init(uint32_t feedbackId, HWND parent, qx::IKeyValueCollection* request) = 0;  // 3
  // 1: the page closed with a non-zero result; 0: nothing shown or a zero result.
  [[nodiscard]] virtual HRESULT Show() = 0;  // 4

 protected:
  ~IFeedbackLauncher() = default;
};

struct IFeedbackTrigger : IVelUnknown {
  // True when the prompt may appear now; it is then already counted.
  virtual bool OnEvent(uint32_t feedbackId, HWND parent, qx::IKeyValueCollection* request) = 0;  // 3

 protected:
  ~IFeedbackTrigger() = default;
};
