// The settings service library qxSet.dll: a component library (GetFactory, GetObjectCount) serving the settings
// manager and the file-backed store, their interfaces, and the library's control surface.
//
// The store is a tree of keys named by backslash-separated paths ("Ostra\Install\Options"), each holding named
// DWORD, QWORD and string values. A key object carries its own unsaved changes: reads through it see them, other
// key objects see only what was saved. CreateKey and DeleteKey change the store at once; value changes reach it
// with SaveKey or with a transaction's Commit, every key of a commit in one write.
//
// Positions in the comments count QueryInterface as 1. Results are component-model codes; 0x80000100
// (VELRESULT_ITEMNOTFOUND) means that the key or value does not exist, or that the value has another type.
//
// What the store refuses (0x80010203, VELRESULT_INVALIDARG, and nothing is changed):
//   key path     1..1022 characters; segments separated by single backslashes, each 1..255 characters, not "."
//                or ".."; no leading, trailing or doubled backslash
//   value name   1..16383 characters
//   text value   null, or more than 65535 characters; may be empty
//   characters   control characters (U+0000..U+001F, U+007F) in paths and names, and in texts all but tab, CR
//                and LF; unpaired surrogates anywhere
// Further codes: 0x80000200 a GetString buffer too small (the size then holds the characters needed, with the
// terminator); 0x8000020F a store file that cannot be read as a store (it is never written over); 0x8000020C a
// store that would grow past 16 MiB; 0x8001FFFF (VELRESULT_FAIL) an operation while the service is stopped, or
// on a key object of an earlier run of the service.
//
// Store files are UTF-8 text, written whole to a temporary file and moved over the old one, so that a store file
// is always either the old or the new store:
//   qxSet store 1
//   [Ostra\Install\Options]
//   "ShowTrayIcon"=dword:00000001
//   "zzz"=qword:0000018c2b3e4f00
//   "id"=string:"text with \" \\ \t \r \n escaped"
// Lines starting with ';' are comments. Every ancestor of a key exists as a key of its own.
//
// The service's store file: the path that qxSetTestSetStoreFile set, else "Store" of section "qxSet" in qxLib.ini
// (folder tokens allowed), else "%APPDATA%\qxSet\Settings.dat".
#pragma once
#include <qxLib/qxCollection.h>
#include <qxLib/qxComponent.h>

// Object ids.
// {4F3E0BE1-5FE1-4C22-859B-A6FB7586B828}: the service's settings manager.
constexpr _VELGUID CLSID_SettingsManager = {0x4F3E0BE1, 0x5FE1, 0x4C22, {0x85, 0x9B, 0xA6, 0xFB, 0x75, 0x86, 0xB8, 0x28}};
// {A91C8C44-02B9-4B02-97B6-6196893C6F2B}: a store kept in a file of the caller's choice (OpenFile).
constexpr _VELGUID CLSID_SettingsFileStore = {0xA91C8C44, 0x02B9, 0x4B02, {0xB7, 0x97, 0x61, 0x96, 0x89, 0x3C, 0x6F, 0x2B}};

// Interface ids.
// {B0A55002-DA4A-473B-AEBB-09795F618EDF}
constexpr _VELGUID IID_ISettingsManager = {0xB0A55002, 0xDA4A, 0x473B, {0xAE, 0xBB, 0x09, 0x79, 0x5F, 0x61, 0x8E, 0xDF}};
// {B87FD427-161B-4204-B44E-D649F6BA88AA}
constexpr _VELGUID IID_ISettingsSaver = {0xB87FD427, 0x161B, 0x4204, {0xB4, 0x4E, 0xD6, 0x49, 0xF6, 0xBA, 0x88, 0xAA}};
// {242C63F0-9C10-4E35-9D58-16862C07E168}
constexpr _VELGUID IID_ISettingsTransactionManager = {0x242C63F0, 0x9C10, 0x4E35, {0x9D, 0x58, 0x16, 0x86, 0x2C, 0x07, 0xE1, 0x68}};
// {B65D9F0B-824E-4EF0-A2DD-C2DBA3ADA7A6}
constexpr _VELGUID IID_ISettingsTransaction = {0xB65D9F0B, 0x824E, 0x4EF0, {0xA2, 0xDD, 0xC2, 0xDB, 0xA3, 0xAD, 0xA7, 0xA6}};
// {83D77A43-2896-4D70-9816-14A7DAA52EC1}
constexpr _VELGUID IID_ISettingsKey = {0x83D77A43, 0x2896, 0x4D70, {0x98, 0x16, 0x14, 0xA7, 0xDA, 0xA5, 0x2E, 0xC1}};
// {98563D74-9E49-4F7E-9E07-FA0E41F6CC38}
constexpr _VELGUID IID_ISettingsKey64 = {0x98563D74, 0x9E49, 0x4F7E, {0x9E, 0x07, 0xFA, 0x0E, 0x41, 0xF6, 0xCC, 0x38}};
// {520A359A-EE21-4590-A0EB-CF94DB1BCD83}
constexpr _VELGUID IID_ISettingsKeyEnumerator = {0x520A359A, 0xEE21, 0x4590, {0xA0, 0xEB, 0xCF, 0x94, 0xDB, 0x1B, 0xCD, 0x83}};
// {1009D874-87D9-4621-BB2D-E2BE1D7E0504}
constexpr _VELGUID IID_ISettingsKeyList = {0x1009D874, 0x87D9, 0x4621, {0xBB, 0x2D, 0xE2, 0xBE, 0x1D, 0x7E, 0x05, 0x04}};

// Further result codes of the store.
enum : VELRESULT {
  QX_SET_E_BUFFER_TOO_SMALL = 0x80000200,
  QX_SET_E_STORE_FULL = 0x8000020C,
  QX_SET_E_STORE_CORRUPT = 0x8000020F,
};

// OpenFile flags.
enum : uint32_t {
  QX_SET_OPEN_EXISTING = 8,  // the file must exist; without it a missing file is an empty store
};

// Limits, in characters without a terminator.
enum : uint32_t {
  QX_SET_MAX_PATH = 1022,
  QX_SET_MAX_SEGMENT = 255,
  QX_SET_MAX_VALUE_NAME = 16383,
  QX_SET_MAX_TEXT = 65535,
};

struct ISettingsKey;
struct ISettingsKeyEnumerator;
struct ISettingsTransaction;

// A key of the store.
struct ISettingsKey : IVelUnknown {
  virtual VELRESULT GetDword(const wchar_t* name, uint32_t* value) = 0;                   // 4
  virtual VELRESULT Reserved5() = 0;                                                      // 5
  virtual VELRESULT SetDword(const wchar_t* name, uint32_t value) = 0;                    // 6
  virtual VELRESULT Reserved7() = 0;                                                      // 7
  // `chars`: the buffer's size in; the characters written (or needed), with the terminator, out.
  virtual VELRESULT GetString(const wchar_t* name, wchar_t* buffer, uint32_t* chars) = 0;  // 8
  virtual VELRESULT Reserved9() = 0;                                                      // 9
  virtual VELRESULT SetString(const wchar_t* name, const wchar_t* text) = 0;              // 10
  virtual VELRESULT Reserved11() = 0;                                                     // 11
  virtual VELRESULT Reserved12() = 0;                                                     // 12
  virtual VELRESULT Reserved13() = 0;                                                     // 13
  virtual VELRESULT Reserved14() = 0;                                                     // 14
  virtual VELRESULT Reserved15() = 0;                                                     // 15
  virtual VELRESULT DeleteValue(const wchar_t* name) = 0;                                 // 16

 protected:
  ~ISettingsKey() = default;
};

// 64-bit values, asked of a key.
struct ISettingsKey64 : ISettingsKey {
  virtual VELRESULT Reserved17() = 0;  // 17
  virtual VELRESULT Reserved18() = 0;  // 18
  virtual VELRESULT Reserved19() = 0;  // 19
  virtual VELRESULT Reserved20() = 0;  // 20
  virtual VELRESULT Reserved21() = 0;  // 21
  virtual VELRESULT Reserved22() = 0;  // 22
  virtual VELRESULT Reserved23() = 0;  // 23
  virtual VELRESULT Reserved24() = 0;  // 24
  virtual VELRESULT Reserved25() = 0;  // 25
  virtual VELRESULT Reserved26() = 0;  // 26
  virtual VELRESULT Reserved27() = 0;  // 27
  virtual VELRESULT Reserved28() = 0;  // 28
  virtual VELRESULT Reserved29() = 0;  // 29
  virtual VELRESULT Reserved30() = 0;  // 30
  virtual VELRESULT Reserved31() = 0;  // 31
  virtual VELRESULT Reserved32() = 0;  // 32
  virtual VELRESULT GetQword(const wchar_t* name, uint64_t* value) = 0;  // 33
  virtual VELRESULT Reserved34() = 0;                                    // 34
  virtual VELRESULT SetQword(const wchar_t* name, uint64_t value) = 0;   // 35

 protected:
  ~ISettingsKey64() = default;
};

// The sub-keys of one key, as they were when listed.
struct ISettingsKeyEnumerator : IVelUnknown {
  virtual VELRESULT GetCount(uint32_t* count) = 0;  // 4

 protected:
  ~ISettingsKeyEnumerator() = default;
};

// Asked of an enumerator. Items are read-only string objects holding a sub-key's name (no path).
struct ISettingsKeyList : ISettingsKeyEnumerator {
  virtual VELRESULT Reserved5() = 0;                                        // 5
  virtual VELRESULT Reserved6() = 0;                                        // 6
  virtual VELRESULT GetItem(uint32_t index, qx::IStringObject** item) = 0;  // 7: a new reference

 protected:
  ~ISettingsKeyList() = default;
};

// The settings manager and the file-backed store.
struct ISettingsManager : IVelUnknown {
  virtual VELRESULT CreateKey(const wchar_t* path, ISettingsKey** key) = 0;  // 4: opens an existing key too
  virtual VELRESULT Reserved5() = 0;                                         // 5
  virtual VELRESULT GetKey(const wchar_t* path, ISettingsKey** key) = 0;     // 6
  virtual VELRESULT Reserved7() = 0;                                         // 7
  virtual VELRESULT SaveKey(ISettingsKey* key) = 0;                          // 8
  virtual VELRESULT EnumerateSubKeys(const wchar_t* path, ISettingsKeyEnumerator** enumerator) = 0;  // 9
  virtual VELRESULT Reserved10() = 0;                                        // 10
  virtual VELRESULT DeleteKey(const wchar_t* path) = 0;                      // 11: the key and its sub-keys
  virtual VELRESULT Reserved12() = 0;                                        // 12
  // Binds a file-backed store to its file (flags: QX_SET_OPEN_*; reserved: 0). The manager answers
  // VELRESULT_NOTIMPL: it keeps the service's store.
  virtual VELRESULT OpenFile(const wchar_t* path, uint32_t flags, uint32_t reserved) = 0;  // 13

 protected:
  ~ISettingsManager() = default;
};

// Asked of a manager.
struct ISettingsSaver : ISettingsManager {
  using ISettingsManager::SaveKey;
  virtual VELRESULT Reserved14() = 0;  // 14
  virtual VELRESULT Reserved15() = 0;  // 15
  virtual VELRESULT Reserved16() = 0;  // 16
  virtual VELRESULT Reserved17() = 0;  // 17
  virtual VELRESULT Reserved18() = 0;  // 18
  virtual VELRESULT Reserved19() = 0;  // 19
  virtual VELRESULT Reserved20() = 0;  // 20
  virtual VELRESULT Reserved21() = 0;  // 21
  virtual VELRESULT Reserved22() = 0;  // 22
  virtual VELRESULT Reserved23() = 0;  // 23
  virtual VELRESULT Reserved24() = 0;  // 24
  virtual VELRESULT Reserved25() = 0;  // 25
  virtual VELRESULT Reserved26() = 0;  // 26
  virtual VELRESULT Reserved27() = 0;  // 27
  // The stand-in writes through whatever the flag says.
  virtual VELRESULT SaveKey(ISettingsKey* key, bool writeThrough) = 0;  // 28

 protected:
  ~ISettingsSaver() = default;
};

// Asked of a manager.
struct ISettingsTransactionManager : ISettingsSaver {
  virtual VELRESULT Reserved29() = 0;  // 29
  virtual VELRESULT Reserved30() = 0;  // 30
  virtual VELRESULT Reserved31() = 0;  // 31
  virtual VELRESULT Reserved32() = 0;  // 32
  virtual VELRESULT Reserved33() = 0;  // 33
  virtual VELRESULT Reserved34() = 0;  // 34
  virtual VELRESULT Reserved35() = 0;  // 35
  virtual VELRESULT Reserved36() = 0;  // 36
  virtual VELRESULT Reserved37() = 0;  // 37
  virtual VELRESULT Reserved38() = 0;  // 38
  virtual VELRESULT Reserved39() = 0;  // 39
  virtual VELRESULT Reserved40() = 0;  // 40
  virtual VELRESULT Reserved41() = 0;  // 41
  virtual VELRESULT BeginTransaction(ISettingsTransaction** transaction) = 0;  // 42

 protected:
  ~ISettingsTransactionManager() = default;
};

// Keys whose changes are written together. A committed transaction is empty again; a failed commit writes nothing
// and keeps its keys.
struct ISettingsTransaction : IVelUnknown {
  virtual VELRESULT Reserved4() = 0;                                  // 4
  // Only whole keys are added: a false flag answers VELRESULT_NOTIMPL.
  virtual VELRESULT AddKey(ISettingsKey* key, bool wholeKey) = 0;     // 5
  virtual VELRESULT Reserved6() = 0;                                  // 6
  virtual VELRESULT Reserved7() = 0;                                  // 7
  virtual VELRESULT Reserved8() = 0;                                  // 8
  virtual VELRESULT Commit() = 0;                                     // 9

 protected:
  ~ISettingsTransaction() = default;
};

// Control surface for tests and the demo; the module never calls these.
//
// The service: it runs from the library's load, reading its store file; a stop ends the run (key objects of it
// fail from then on) and a start begins a new one that reads the file again. While started with a silo, the
// device name "\\.\qxSet_<silo>" opens in every process of the Wine prefix, until the service stops.
enum : uint32_t {
  QX_SET_HAS_SAVER = 1,          // the manager answers ISettingsSaver
  QX_SET_HAS_TRANSACTIONS = 2,   // ... and ISettingsTransactionManager
  QX_SET_HAS_KEY64 = 4,          // keys answer ISettingsKey64
  QX_SET_HAS_KEY_LIST = 8,       // enumerators answer ISettingsKeyList
  QX_SET_HAS_ALL = 15,
};

// Operations, for the call log and for failures to inject.
enum : uint32_t {
  QX_SET_OP_CREATE_KEY = 1,
  QX_SET_OP_GET_KEY = 2,
  QX_SET_OP_SAVE_KEY = 3,          // the manager's SaveKey(key)
  QX_SET_OP_SAVER_SAVE_KEY = 4,    // ISettingsSaver's SaveKey(key, flag)
  QX_SET_OP_ENUMERATE = 5,
  QX_SET_OP_DELETE_KEY = 6,
  QX_SET_OP_OPEN_FILE = 7,
  QX_SET_OP_BEGIN_TRANSACTION = 8,
  QX_SET_OP_ADD_KEY = 9,
  QX_SET_OP_COMMIT = 10,
  QX_SET_OP_GET_DWORD = 11,
  QX_SET_OP_SET_DWORD = 12,
  QX_SET_OP_GET_STRING = 13,
  QX_SET_OP_SET_STRING = 14,
  QX_SET_OP_DELETE_VALUE = 15,
  QX_SET_OP_GET_QWORD = 16,
  QX_SET_OP_SET_QWORD = 17,
  QX_SET_OP_GET_COUNT = 18,
  QX_SET_OP_GET_ITEM = 19,
  // A store-file write: an injected failure stops it half-way, leaving the temporary file, as a failing disk would.
  QX_SET_OP_WRITE_FILE = 20,
};

// One operation, in call order.
struct qxSetLogRecord {
  uint32_t operation;  // QX_SET_OP_*
  VELRESULT result;
  wchar_t path[1024];  // the key path (for a commit: its keys' paths joined by '|'; for a file write: the file)
  wchar_t name[256];   // the value name, when there is one
};

extern "C" {
// Starts the service, reading its store file, and publishes the device name of the silo (null or empty: the
// silo of qxLib.dll). No silo anywhere: the service runs without a device name and VELRESULT_FALSE is answered.
// A silo holding characters a file name cannot hold, or more than 64 characters: VELRESULT_INVALIDARG. A store
// file that cannot be read leaves the service stopped and answers the store's code.
VELRESULT qxSetTestStartService(const wchar_t* silo);
// Withdraws the device name (the one this process published, else the one of qxLib.dll's silo) and ends the run;
// unsaved changes of key objects are lost.
VELRESULT qxSetTestStopService(void);
BOOL qxSetTestIsServiceRunning(void);
// The service's store file from now on (null: the configured one); the running service starts a new run on it.
VELRESULT qxSetTestSetStoreFile(const wchar_t* path);
// The store file in use, with its terminator; false with `chars` set to the size needed when it does not fit.
BOOL qxSetTestGetStoreFile(wchar_t* buffer, DWORD* chars);
// QX_SET_HAS_* bits: the interfaces the objects answer from now on (QX_SET_HAS_ALL until set).
void qxSetTestSetInterfaces(uint32_t mask);
// Makes every later call of the operation on the key path (compared without regard to case; null: any path)
// answer `code` and change nothing; a code of 0 removes that failure.
void qxSetTestSetFailure(uint32_t operation, const wchar_t* path, VELRESULT code);
// The next store-file write ends the process (exit code 3) after this many bytes of its temporary file.
void qxSetTestSetWriteCrash(uint32_t bytes);
// The call log keeps the most recent operations: Count answers every operation since the last clear, Get counts
// from there too and answers FALSE for one it no longer keeps.
DWORD qxSetTestLogCount(void);
BOOL qxSetTestLogGet(DWORD index, qxSetLogRecord* record);
void qxSetTestLogClear(void);
// Back to the state at load: the configured store file read again at next use, every interface, no failures, an
// empty log, and no device name published by this process.
void qxSetTestReset(void);
// For rundll32, which lets the device name outlive the process: "start [silo]" or "stop [silo]". Run it in the
// library's folder, where its imports are found (Wine's rundll32 takes no quoted path):
//   rundll32 qxSet.dll,qxSetServiceControl start {silo}
void CALLBACK qxSetServiceControlW(HWND window, HINSTANCE instance, LPWSTR commandLine, int show);
}
