// Stand-in for the suite's IPC library: the root object, servers and clients, and the component exports.
#include <suite/Exports.h>
#include <suite/VelObject.h>

#include <memory>
#include <new>

#include "Client.h"
#include "Server.h"
#include "State.h"

namespace qxipc {
namespace {

// Provides the library's component objects: a root, made through the exported factory, opens
// servers and clients for a channel name. The server and client classes mainly answer interface
// queries and keep the live counts, while ServerCore and ClientConnection do the work. Extra
// interfaces are member objects that forward to their owner. A client is handed out only after it
// has connected, whereas a server is handed out without a call to Start.
bool Is(const _VELGUID& a, const _VELGUID& b) { return IsSameVelGuid(a, b); }

using suite::CTable;

// One server object answers the plain, the extended and the stop interface on one reference count.
class CServer final : public suite::CCounted<IIpcServer> {
 public:
  CServer(std::wstring channel, std::wstring pipeName)
      : CCounted(Stats().objects),
        m_core(std::make_shared<ServerCore>(std::move(channel), std::move(pipeName))),
        m_ex(this),
        m_stop(this) {
    ++Stats().servers;
  }

  // Each interface has its own table and so its own address: the extended and stop interfaces
  // answer with their member objects, the null id and IID_IIpcServer with the object itself.
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (Is(iid, IID_IIpcServerEx)) return suite::AnswerQuery(true, &m_ex, out);
    if (Is(iid, IID_IIpcServerStop)) return suite::AnswerQuery(true, &m_stop, out);
    return suite::AnswerQuery(Is(iid, VELGUID_NULL) || Is(iid, IID_IIpcServer), this, out);
  }
  HRESULT RegisterHandler(const _VELGUID& command, IIpcCommandHandler* handler) override {
    return m_core->RegisterHandler(command, handler);
  }
  HRESULT UnregisterHandler(const _VELGUID& command) override { return m_core->UnregisterHandler(command); }
  HRESULT Start() override { return m_core->Start(); }
  HRESULT Stop() override { return m_core->Stop(); }

 private:
  class CEx final : public CTable<IIpcServerEx, CServer> {
   public:
    using CTable::CTable;
    HRESULT RegisterHandler(const _VELGUID& command, IIpcCommandHandler* handler) override {
      return m_owner->RegisterHandler(command, handler);
    }
    HRESULT UnregisterHandler(const _VELGUID& command) override { return m_owner->UnregisterHandler(command); }
    // S_FALSE is also a success code, so a caller has to compare with S_OK; SUCCEEDED would be
    // true in both cases.
    HRESULT IsRunning() override { return m_owner->m_core->IsRunning() ? S_OK : S_FALSE; }
    HRESULT Start() override { return m_owner->Start(); }
    HRESULT Stop() override { return m_owner->Stop(); }
  };

  // The reserved methods hold their places in the virtual table. Removing or reordering them would
  // move Stop to another slot than the one callers of the interface use.
  class CStop final : public CTable<IIpcServerStop, CServer> {
   public:
    using CTable::CTable;
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Stop() override { return m_owner->Stop(); }
  };

  // Stops serving before the handlers are released, so the core is told to end its run while they
  // are still registered. A failing Stop is ignored, since a destructor has nobody to report it
  // to.
  ~CServer() override {
    m_core->Stop();
    m_core->ReleaseHandlers();
    --Stats().servers;
  }

  std::shared_ptr<ServerCore> m_core;
  CEx m_ex;
  CStop m_stop;
};

class CClient final : public suite::CCounted<IIpcClient> {
 public:
  explicit CClient(std::wstring pipeName) : CCounted(Stats().objects), m_connection(std::move(pipeName)), m_ex(this) {
    ++Stats().clients;
  }

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (Is(iid, IID_IIpcClientEx)) return suite::AnswerQuery(true, &m_ex, out);
    return suite::AnswerQuery(Is(iid, VELGUID_NULL) || Is(iid, IID_IIpcClient), this, out);
  }
  HRESULT Send(const _VELGUID& command, IVelUnknown* request, IVelUnknown** reply) override {
    return m_connection.Send(command, request, reply);
  }
  HRESULT Close() override {
    m_connection.Close();
    return S_OK;
  }
  // Not part of either interface: OpenClientAs calls it on the new object before a caller can see
  // it.
  HRESULT Connect() { return m_connection.Connect(); }

 private:
  class CEx final : public CTable<IIpcClientEx, CClient> {
   public:
    using CTable::CTable;
    HRESULT SetTimeout(uint32_t milliseconds) override { return m_owner->m_connection.SetTimeout(milliseconds); }
    HRESULT IsConnected() override { return m_owner->m_connection.IsConnected() ? S_OK : S_FALSE; }
    HRESULT Send(const _VELGUID& command, IVelUnknown* request, IVelUnknown** reply) override {
      return m_owner->Send(command, request, reply);
    }
    HRESULT Close() override { return m_owner->Close(); }
  };

  ~CClient() override { --Stats().clients; }

  ClientConnection m_connection;
  CEx m_ex;
};

// Queries the new object for the interface the caller asked for. The caller's Ref still holds the
// object here, so when the query fails, the object goes away with that Ref.
template <class Interface, class Object>
HRESULT Hand(const Ref<Object>& object, const _VELGUID& iid, Interface** out) {
  return VelSucceeded(object->QueryInterface(iid, reinterpret_cast<void**>(out))) ? S_OK : E_NOINTERFACE;
}

class CRoot final : public suite::CHosted<IIpcRoot> {
 public:
  // The object id is ignored because MakeFactory has already refused every id except the root's.
  CRoot(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host) : CHosted(live, host) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(Is(iid, VELGUID_NULL) || Is(iid, IID_IIpcRoot), this, out);
  }
  HRESULT OpenServer(const wchar_t* channel, IIpcServer** out) override {
    return OpenServerAs(channel, IID_IIpcServer, out);
  }
  HRESULT OpenServerEx(const wchar_t* channel, IIpcServerEx** out) override {
    return OpenServerAs(channel, IID_IIpcServerEx, out);
  }
  HRESULT OpenClient(const wchar_t* channel, IIpcClient** out) override {
    return OpenClientAs(channel, IID_IIpcClient, out);
  }
  HRESULT OpenClientEx(const wchar_t* channel, IIpcClientEx** out) override {
    return OpenClientAs(channel, IID_IIpcClientEx, out);
  }

 private:
  template <class Interface>
  static HRESULT Prepare(const wchar_t* channel, Interface** out, std::wstring& pipeName) {
    // Comes first so that the output can be cleared before anything else fails; later errors then
    // leave the caller with null and not with an old pointer.
    if (!out) return E_POINTER;
    *out = nullptr;
    return PipeNameOf(channel, pipeName);
  }

  template <class Interface>
  HRESULT OpenServerAs(const wchar_t* channel, const _VELGUID& iid, Interface** out) {
    std::wstring pipeName;
    if (HRESULT hr = Prepare(channel, out, pipeName); FAILED(hr)) return hr;
    // Allocations in here throw, but the interface reports errors as HRESULTs, so bad_alloc is
    // turned into E_OUTOFMEMORY.
    try {
      return Hand(Ref<CServer>::Share(new CServer(channel, std::move(pipeName))), iid, out);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  template <class Interface>
  HRESULT OpenClientAs(const wchar_t* channel, const _VELGUID& iid, Interface** out) {
    std::wstring pipeName;
    if (HRESULT hr = Prepare(channel, out, pipeName); FAILED(hr)) return hr;
    try {
      auto client = Ref<CClient>::Share(new CClient(std::move(pipeName)));
      HRESULT hr = client->Connect();
      // When connecting fails, its error is passed on, the output stays null and the client is
      // dropped with the local Ref.
      return SUCCEEDED(hr) ? Hand(client, iid, out) : hr;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
};

// The factory of an object id this library makes.
VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  // Servers and clients have no factory of their own; they are reached only through a root.
  if (!IsSameVelGuid(objectId, IID_IIpcRoot)) return VELRESULT_INVALIDARG;
  return suite::ServeFactory<qxipc::CRoot>(qxipc::Stats().objects, objectId, out);
}

}  // namespace
}  // namespace qxipc

// Passes the same counter that servers and clients give to CCounted, so the exports and those
// objects share one live count.
SUITE_EXPORT_COMPONENT_LIBRARY(qxipc::Stats().objects, qxipc::MakeFactory)
