// The plug-in contract between the suite's host process and a user-interface plug-in module.
#pragma once
#include <qxLib/qxComponent.h>

// {A3386E26-46D7-44ED-9122-4CA5730E3710}: the plug-in object's id, also its interface id.
constexpr _VELGUID IID_IAppPlugin = {0xA3386E26, 0x46D7, 0x44ED, {0x91, 0x22, 0x4C, 0xA5, 0x73, 0x0E, 0x37, 0x10}};

// The host as a started plug-in sees it. Positions count QueryInterface as the first.
// {6B0C2E94-31D8-4F7A-A5C2-9E07D4B81F35}
constexpr _VELGUID IID_IAppPluginHost = {0x6B0C2E94, 0x31D8, 0x4F7A, {0xA5, 0xC2, 0x9E, 0x07, 0xD4, 0xB8, 0x1F, 0x35}};

struct IAppPluginHost : IVelUnknown {
  virtual VELRESULT GetHostProcessId(uint32_t* processId) = 0;        // 4
  virtual VELRESULT GetHostVersion(uint32_t* version) = 0;            // 5
  virtual VELRESULT RegisterRequestHandler(IVelUnknown* handler) = 0;   // 6
  virtual VELRESULT UnregisterRequestHandler(IVelUnknown* handler) = 0; // 7

 protected:
  ~IAppPluginHost() = default;
};

struct IAppPlugin : IVelUnknown {
  virtual HRESULT Start(IAppPluginHost* host) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Shutdown() = 0;

 protected:
  ~IAppPlugin() = default;
};
