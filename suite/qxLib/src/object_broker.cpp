#include "components.h"
#include "internal.h"

#include <suite/Profile.h>
#include <suite/VelObject.h>

#include <shlwapi.h>

#include <atomic>
#include <map>
#include <suite/Singleton.h>

namespace {

constexpr uint32_t kTrustVerify = 3;

class CObjectBroker final : public IObjectBroker {
 public:
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IObjectBroker), this, out);
  }
  // The process holds the first reference for good: the broker is never freed before the process ends.
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override {
    uint64_t n = m_refs.load();
    while (n > 1 && !m_refs.compare_exchange_weak(n, n - 1)) {
    }
    return n > 1 ? n - 1 : 1;
  }

  VELRESULT RegisterCreator(const _VELGUID& objectId, VelObjectCreator creator, void* context) override {
    if (!creator) return VELRESULT_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_lock);
    m_creators[objectId] = {creator, context};
    return VELRESULT_OK;
  }
  VELRESULT UnregisterCreator(const _VELGUID& objectId) override {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_creators.erase(objectId) ? VELRESULT_OK : VELRESULT_FALSE;
  }
  VELRESULT RegisterLibrary(const _VELGUID& objectId, const wchar_t* path) override {
    if (!path || !*path) return VELRESULT_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_lock);
    m_libraries[objectId] = path;
    return VELRESULT_OK;
  }
  VELRESULT UnregisterLibrary(const _VELGUID& objectId) override {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_libraries.erase(objectId) ? VELRESULT_OK : VELRESULT_FALSE;
  }
  VELRESULT IsRegistered(const _VELGUID& objectId) override {
    Route route;
    return Find(objectId, route) ? VELRESULT_OK : VELRESULT_FALSE;
  }
  VELRESULT GetCreationCount(const _VELGUID& objectId, uint32_t* count) override {
    if (!count) return VELRESULT_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_creations.find(objectId);
    *count = it == m_creations.end() ? 0 : it->second;
    return VELRESULT_OK;
  }
  VELRESULT Reserved10() override { return VELRESULT_NOTIMPL; }
  VELRESULT CreateObject(const _VELGUID& objectId, const _VELGUID& iid, void** out) override {
    if (!out) return VELRESULT_INVALIDARG;
    *out = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      ++m_requests[objectId];
    }
    Route route;
    if (!Find(objectId, route)) return VELRESULT_NOTFOUND;
    // Creators and libraries run outside the lock: they may well ask the broker for further objects.
    VELRESULT r;
    if (route.creator.fn) {
      r = route.creator.fn(iid, out, route.creator.context);
    } else {
      std::wstring path;
      if (!LibraryPath(route.path, path)) return VELRESULT_NOTFOUND;
      // A mapping may come from a configuration file anyone who can write the install folder can change:
      // the library it names is verified like any other file a client loads.
      r = m_loaded.CreateFromFile(path.c_str(), objectId, iid, kTrustVerify, out);
    }
    if (VelSucceeded(r)) {
      std::lock_guard<std::mutex> guard(m_lock);
      ++m_creations[objectId];
    }
    return r;
  }

  void SetMapping(const _VELGUID& objectId, const wchar_t* path) {
    std::lock_guard<std::mutex> guard(m_lock);
    ReadConfigurationLocked();
    if (path)
      m_configured[objectId] = path;
    else
      m_configured.erase(objectId);
  }
  uint32_t RequestCount(const _VELGUID& objectId) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_requests.find(objectId);
    return it == m_requests.end() ? 0 : it->second;
  }
  // Loaded libraries stay: objects of them may still be alive.
  void Reset() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_creators.clear();
    m_libraries.clear();
    m_configured.clear();
    m_creations.clear();
    m_requests.clear();
    m_configurationRead = false;
  }

 private:
  struct Creator {
    VelObjectCreator fn = nullptr;
    void* context = nullptr;
  };
  struct Route {
    Creator creator;
    std::wstring path;
  };

  // In-process creators first, then registered libraries, then the configured mappings.
  bool Find(const _VELGUID& objectId, Route& route) {
    std::lock_guard<std::mutex> guard(m_lock);
    ReadConfigurationLocked();
    if (auto c = m_creators.find(objectId); c != m_creators.end()) {
      route.creator = c->second;
      return true;
    }
    if (auto l = m_libraries.find(objectId); l != m_libraries.end()) {
      route.path = l->second;
      return true;
    }
    if (auto m = m_configured.find(objectId); m != m_configured.end()) {
      route.path = m->second;
      return true;
    }
    return false;
  }

  // Section "broker" of qxLib.ini beside the library: "{OBJECT-ID}=path" lines.
  void ReadConfigurationLocked() {
    if (m_configurationRead) return;
    m_configurationRead = true;
    std::wstring file = qxlib::SelfFolder() + L"\\qxLib.ini";
    for (const auto& [key, path] : suite::ReadSection(file, L"broker")) {
      _VELGUID id;
      if (!path.empty() && qxlib::ParseGuid(key, id)) m_configured.emplace(id, path);
    }
  }

  // Folder tokens expanded; a relative path is taken from this library's folder.
  static bool LibraryPath(const std::wstring& mapped, std::wstring& path) {
    if (!qx::ExpandPathMacros(mapped.c_str(), path)) return false;
    if (PathIsRelativeW(path.c_str())) path = qxlib::SelfFolder() + L"\\" + path;
    return true;
  }

  std::atomic<uint64_t> m_refs{1};
  std::mutex m_lock;
  std::map<_VELGUID, Creator, suite::GuidLess> m_creators;
  std::map<_VELGUID, std::wstring, suite::GuidLess> m_libraries;
  std::map<_VELGUID, std::wstring, suite::GuidLess> m_configured;
  std::map<_VELGUID, uint32_t, suite::GuidLess> m_creations;
  std::map<_VELGUID, uint32_t, suite::GuidLess> m_requests;
  bool m_configurationRead = false;
  qxlib::CLibrarySet m_loaded;  // never freed: the broker lives as long as the process
};

CObjectBroker& Broker() {
  return suite::LeakySingleton<CObjectBroker>();  // outlives every caller
}

}  // namespace

extern "C" IObjectBroker* qxGetObjectBroker(void) { return &Broker(); }

extern "C" BOOL qxTestBrokerSetMapping(const _VELGUID* objectId, const wchar_t* path) {
  if (!objectId || (path && !*path)) return FALSE;
  Broker().SetMapping(*objectId, path);
  return TRUE;
}

extern "C" DWORD qxTestBrokerRequestCount(const _VELGUID* objectId) {
  return objectId ? Broker().RequestCount(*objectId) : 0;
}

extern "C" void qxTestBrokerReset(void) { Broker().Reset(); }
