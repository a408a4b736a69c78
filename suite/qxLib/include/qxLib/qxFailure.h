// Caught-exception records and error reports of the common-client library.
#pragma once
#include <qxLib/qxApi.h>

namespace qx {

// Kind codes of a caught exception.
enum CaughtKind : unsigned {
  // Zero is the value the constructor stores and IsSet tests against, so no real catch clause may
  // use it.
  kCaughtNone = 0,
  kCaughtUnknown = 1,  // catch (...)
  // The next four kinds name types derived from std::exception; their catch clauses must come
  // before the base one, or it takes them.
  kCaughtStdException = 15,
  kCaughtBadException = 16,
  kCaughtBadCast = 17,
  kCaughtBadTypeid = 18,
  kCaughtBadAlloc = 19,
  kCaughtComError = 20,
  kCaughtAtlException = 21,
  kCaughtChar = 22,
  kCaughtUnsignedChar = 23,
  kCaughtShort = 24,
  kCaughtUnsignedShort = 25,
  kCaughtInt = 26,
  kCaughtUnsignedInt = 27,
  kCaughtLong = 28,
  kCaughtUnsignedLong = 29,
  kCaughtNarrowText = 30,  // LPCSTR
  kCaughtWideText = 31,    // LPCWSTR
};

// Text sits in fixed arrays inside the record, so holding it needs no heap allocation, even while
// std::bad_alloc is being handled.
struct CaughtExceptionData {
  unsigned kind;
  int line;
  char typeName[64];
  wchar_t message[256];
  char file[260];
  wchar_t description[384];
  wchar_t summary[384];
};

// Declared before a try block and filled by its catch clauses.
class CCaughtException {
 public:
  // Only the first character of each array is cleared; the rest stays indeterminate, so read them
  // as strings.
  CCaughtException() { m_data.kind = kCaughtNone; m_data.line = 0; m_data.typeName[0] = 0; m_data.message[0] = 0;
                       m_data.file[0] = 0; m_data.description[0] = 0; m_data.summary[0] = 0; }
  CCaughtException(const CCaughtException&) = delete;
  CCaughtException& operator=(const CCaughtException&) = delete;

  void Set(unsigned kind, const char* typeName, const wchar_t* message, const char* file, int line) {
    qxCaughtExceptionSet(&m_data, kind, typeName, message, file, line);
  }
  // Converts from the ANSI code page. A null message, or one that does not fit in 256 characters
  // with its terminator, becomes empty: 300 ASCII characters make the conversion return 0.
  void Set(unsigned kind, const char* typeName, const char* message, const char* file, int line) {
    wchar_t wide[256];
    int n = message ? MultiByteToWideChar(CP_ACP, 0, message, -1, wide, 256) : 0;
    if (n <= 0) wide[0] = 0;
    wide[255] = 0;
    // The wide array selects the other overload, so this does not recurse.
    Set(kind, typeName, wide, file, line);
  }

  bool IsSet() const { return m_data.kind != kCaughtNone; }
  unsigned GetKind() const { return m_data.kind; }
  const char* GetTypeName() const { return m_data.typeName; }
  const wchar_t* GetMessageText() const { return m_data.message; }
  const char* GetFile() const { return m_data.file; }
  int GetLine() const { return m_data.line; }
  // "<type>: <message>"
  const wchar_t* GetDescription() const { return m_data.description; }
  // "kind <n> at <file>(<line>)"
  const wchar_t* GetSummary() const { return m_data.summary; }

 private:
  CaughtExceptionData m_data;
};

// What the library keeps of every filed report; tests read it back.
struct ErrorReportRecord {
  wchar_t label[128];
  const void* returnAddress;
  unsigned reportId;
  HRESULT hr;
  unsigned values[4];
  DWORD threadId;
  wchar_t properties[1024];  // "name=text" entries separated by '\n'
};

// Filed when destroyed.
class CErrorReport {
 public:
  CErrorReport() = default;
  // A copy would hold the same report pointer and file it a second time.
  CErrorReport(const CErrorReport&) = delete;
  CErrorReport& operator=(const CErrorReport&) = delete;
  ~CErrorReport() { File(); }

  // A report still open is filed first, so one object can serve several in turn. After a false
  // return, AddProperty and File do nothing.
  bool Create(const wchar_t* label, const void* returnAddress, unsigned reportId, HRESULT hr,
              unsigned v1 = 1, unsigned v2 = 0, unsigned v3 = 1, unsigned v4 = 1) {
    File();
    m_report = qxErrorReportCreate(label, returnAddress, reportId, hr, v1, v2, v3, v4);
    return m_report != nullptr;
  }
  // Works only between a successful Create and File; otherwise the property is silently dropped.
  void AddProperty(const wchar_t* name, const wchar_t* text) {
    if (m_report) qxErrorReportAddProperty(m_report, name, text);
  }
  // Clearing the pointer keeps the destructor from filing again after an explicit call.
  void File() {
    if (m_report) { qxErrorReportFile(m_report); m_report = nullptr; }
  }

 private:
  void* m_report = nullptr;
};

}  // namespace qx
