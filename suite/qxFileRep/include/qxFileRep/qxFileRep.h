// The suite's file-reputation service qxFileRep.dll: a component library (GetFactory, GetObjectCount) whose object,
// created through the object broker with CLSID_FileReputation as both object and interface id, takes requests
// about a file and answers each later, on a thread of its own, through the requester's result sink: first the
// file's reputation information, then its lineage. Positions in the comments count QueryInterface as 1.
#pragma once
#include <windows.h>

#include <qxLib/qxCollection.h>
#include <qxLib/qxComponent.h>

#include <cstdint>

// {54B57B1F-4FBE-4D75-8F3C-FB8BE39A9638}
constexpr _VELGUID CLSID_FileReputation = {0x54B57B1F, 0x4FBE, 0x4D75, {0x8F, 0x3C, 0xFB, 0x8B, 0xE3, 0x9A, 0x96, 0x38}};
constexpr _VELGUID IID_IFileReputation = CLSID_FileReputation;
// {6D5AAC55-1242-434F-929F-4822B07D9110}
constexpr _VELGUID IID_IFileResultSink = {0x6D5AAC55, 0x1242, 0x434F, {0x92, 0x9F, 0x48, 0x22, 0xB0, 0x7D, 0x91, 0x10}};

// Keys of the answers' collections.
enum : uint32_t {
  QX_FILEREP_KEY_FILE_NAME = 173,   // text
  QX_FILEREP_KEY_PUBLISHER = 175,   // text
  QX_FILEREP_KEY_SIGNER = 177,      // text
  QX_FILEREP_KEY_VERSION = 180,     // text
  QX_FILEREP_KEY_AGE = 189,         // i16
  QX_FILEREP_KEY_PREVALENCE = 190,  // i16
  QX_FILEREP_KEY_TRUST = 191,       // i16
  QX_FILEREP_KEY_USER_TRUST = 192,  // i16
  QX_FILEREP_KEY_SOURCE = 204,      // text, lineage
  QX_FILEREP_KEY_FILE_NAME2 = 205,  // text, lineage
  QX_FILEREP_KEY_FILE_NAME3 = 206,  // text, lineage
  QX_FILEREP_KEY_FILE_NAME4 = 207,  // text, lineage
};

// Implemented by the requester; called on the service's threads with collections the call lends.
struct IFileResultSink : IVelUnknown {
  virtual HRESULT OnFileInfo(qx::IKeyValueCollection* results) = 0;     // 4
  virtual HRESULT OnLineageInfo(qx::IKeyValueCollection* results) = 0;  // 5
  virtual IComponentHost* GetHost() = 0;                                // 6
  virtual VELRESULT SetHost(IComponentHost* host) = 0;                  // 7
  virtual VELRESULT AttachHost(IComponentHost* host) = 0;               // 8

 protected:
  ~IFileResultSink() = default;
};

struct IFileReputation : IVelUnknown {
  // The path as a string object; the sink is kept until both answers went out. E_POINTER without either.
  virtual HRESULT RequestFileInfo(qx::IStringObject* path, IFileResultSink* sink) = 0;  // 4

 protected:
  ~IFileReputation() = default;
};

// ---- control surface ----------------------------------------------------------------------------------------------

enum : uint32_t {
  QX_FILEREP_OP_REQUEST = 1,   // path: the request's
  QX_FILEREP_OP_FILE_INFO,     // an answer went out; result: what the sink answered
  QX_FILEREP_OP_LINEAGE,
};

struct qxFileRepLogRecord {
  uint32_t operation;  // QX_FILEREP_OP_*
  HRESULT result;
  wchar_t path[520];   // cut to fit
};

extern "C" {
// The answers to requests about `path` (case-insensitive; null: any path without answers of its own). Either
// collection may be null: that answer is not sent. The service keeps a reference to each.
BOOL qxFileRepTestSetAnswer(const wchar_t* path, qx::IKeyValueCollection* info, qx::IKeyValueCollection* lineage);
// What the next requests answer (S_OK: they are taken).
void qxFileRepTestSetFailure(HRESULT hr);
// Waits until every request taken has been answered.
BOOL qxFileRepTestWaitIdle(DWORD milliseconds);
// Answers outstanding requests, forgets answers and failures, clears the log.
void qxFileRepTestReset(void);
DWORD qxFileRepTestLogCount(void);
BOOL qxFileRepTestLogGet(DWORD index, qxFileRepLogRecord* record);
void qxFileRepTestLogClear(void);
}
