// The module's side of the suite's IPC library: the holder of a served channel, the handler object the library
// calls for a command, and the registration of a command table.
#pragma once
#include <ComponentObject.h>
#include "ZUL_VelPtr.h"

#include <qxIPC/qxIPC.h>
#include <qxLib/qxSync.h>

#include <cstddef>

// Holds the IPC root and the server of one channel under its own lock. State: 1 when not set up, otherwise
// the HRESULT of the last set-up (0 once serving).
class CIpcServerHolder {
 public:
  CIpcServerHolder() = default;
  CIpcServerHolder(const CIpcServerHolder&) = delete;
  CIpcServerHolder& operator=(const CIpcServerHolder&) = delete;
  ~CIpcServerHolder();

  // Creates the root through the object broker and opens the channel's server, unless one is held already
  // (then its state is answered).
  [[nodiscard]] HRESULT Connect(const wchar_t* channel);
  // The server with a reference for the caller; E_POINTER when there is none.
  [[nodiscard]] HRESULT GetServer(IIpcServer** out);
  // Takes the server out and stops it outside the lock; the stop's answer.
  [[nodiscard]] HRESULT Disconnect();
  [[nodiscard]] HRESULT GetState();

 private:
  qx::CLockObject m_lock;
  CVelPtr<IIpcServer> m_server;
  CVelPtr<IIpcRoot> m_root;
  HRESULT m_state = 1;
};

// The answer of a command whose member function threw; call it only inside a catch block. The exception is
// traced once and never reaches the IPC library.
[[nodiscard]] HRESULT AnswerIpcCommandException() noexcept;

// Forwards the library's calls of one command to a member function of the serving object.
template <class T>
class CIpcCommandHandler : public ostra::CInterfaceObject<CIpcCommandHandler<T>, IIpcCommandHandler> {
 public:
  using Method = HRESULT (T::*)(const wchar_t* text, IVelUnknown* request, IVelUnknown* reply);
  CIpcCommandHandler(Method method, T* object) : m_method(method), m_object(object) {}
  ~CIpcCommandHandler() = default;

  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IIpcCommandHandler); }
  HRESULT Invoke(uint32_t, const wchar_t* text, IVelUnknown* request, IVelUnknown* reply) override {
    try {
      return (m_object->*m_method)(text, request, reply);
    } catch (...) {
      return AnswerIpcCommandException();
    }
  }

 private:
  Method m_method;
  T* m_object;
};

template <class T>
struct IpcCommandRow {
  _VELGUID command;
  typename CIpcCommandHandler<T>::Method method;
};

// One handler per row, in order; the first failure ends the walk (the rows before it stay registered).
template <class T, size_t N>
[[nodiscard]] HRESULT RegisterIpcCommandHandlers(CIpcServerHolder& holder, T* object,
                                                 const IpcCommandRow<T> (&table)[N]) {
  for (const auto& row : table) {
    // The server keeps a reference of its own to each handler it registers.
    CVelPtr<CIpcCommandHandler<T>> handler(new (std::nothrow) CIpcCommandHandler<T>(row.method, object));
    if (!handler) return E_OUTOFMEMORY;
    CVelPtr<IIpcServer> server;
    HRESULT hr = holder.GetServer(server.Receive());
    if (SUCCEEDED(hr)) hr = server->RegisterHandler(row.command, handler.Get());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Unregisters every command of the table, then disconnects the holder; the disconnect's answer.
template <class T, size_t N>
[[nodiscard]] HRESULT UnregisterIpcCommandHandlers(CIpcServerHolder& holder, const IpcCommandRow<T> (&table)[N]) {
  for (const auto& row : table) {
    CVelPtr<IIpcServer> server;
    // A command that is not registered any more is what this walk wants.
    if (SUCCEEDED(holder.GetServer(server.Receive()))) (void)server->UnregisterHandler(row.command);
  }
  return holder.Disconnect();
}
